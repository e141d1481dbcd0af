// support/rar_maker.h: small RAR archives for the tests. No RAR creator is packaged here,
// so these are written from the published RAR 4 and RAR 5 formats: stored (uncompressed)
// entries only, with header CRCs (RAR 4: the low 16 bits of CRC-32; RAR 5: CRC-32 over a
// header of vint fields). A RAR 4 name that is not ASCII is written in the Unicode form:
// an ASCII stand-in, a zero byte, then the encoded UTF-16 name (header flag 0x200). A test
// checks that bsdtar lists what they make.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::testing {

struct RarEntry {
  enum class Kind { File, Directory, Symlink, Hardlink, Fifo };
  std::string name;
  // RAR 4: when not empty, the UTF-16 name written in the Unicode form in place of name,
  // which may hold what UTF-8 cannot (an unpaired surrogate).
  std::u16string utf16_name;
  std::string data;  // the stored bytes; a link's target for links
  Kind kind = Kind::File;
  // RAR 5 hard link: the bytes of the file it names, whose size and CRC its header carries.
  std::string target_data;
  std::optional<std::uint64_t> declared_size;  // the unpacked size the header claims
  bool encrypted = false;                      // marks the entry encrypted (data left as is)
  bool bad_crc = false;                        // a data CRC that does not match
  // RAR 4: the version needed to unpack and the method; any method but store (0x30) takes
  // data as packed bytes.
  std::uint8_t rar4_version = 29;
  std::uint8_t rar4_method = 0x30;
  // RAR 4: the header's solid flag (0x10), as every file after the first of a solid archive
  // carries it.
  bool rar4_solid = false;
  // RAR 5: a file-version record (RAR's -ver switch) holding this version.
  std::optional<std::uint64_t> file_version;
  // RAR 5: the bytes the header size is written in, the first ones padded with the
  // continuation bit (0: as few as it needs).
  std::size_t header_size_bytes = 0;
};

RarEntry rar_file(std::string name, std::string data);
RarEntry rar_directory(std::string name);

// The whole archive as bytes.
std::string make_rar4(const std::vector<RarEntry>& entries);
std::string make_rar5(const std::vector<RarEntry>& entries);

// RAR 5 pieces for crafted layouts: the signature, and blocks (CRC-32, size, header). A
// block's size may claim bytes that follow it (covered, which the caller writes after the
// block); its CRC covers them too, as the format's reader takes them.
inline const std::string RAR5_SIGNATURE("Rar!\x1A\x07\x01\x00", 8);
std::string rar5_header_block(const std::string& header, std::size_t size_bytes = 0,
                              const std::string& covered = {});
std::string rar5_main_block();
std::string rar5_file_block(const RarEntry& entry);  // the header, then the stored data
std::string rar5_end_block();

// RAR 4 pieces for crafted layouts: the marker; an archive header with its flags and, as RAR
// 2 writes it, the archive's comment inside it after its fixed fields (an old comment block,
// which the header's CRC does not cover); a file header and its data; an old comment block,
// whose CRC covers its fixed fields only; an old Unix owner subblock (0x77); the end block.
inline const std::string RAR4_MARKER("Rar!\x1A\x07\x00", 7);
std::string rar4_main_block(std::uint16_t flags, const std::string& comment = {});
std::string rar4_file_block(const RarEntry& entry);
std::string rar4_comment_block(const std::string& text);
std::string rar4_owner_block(const std::string& owner, const std::string& group);
std::string rar4_end_block();

enum class RarVersion { Rar4, Rar5 };

// A multi-volume set holding the entries in order, as the RAR tools cut one: each volume
// holds at most volume_data_bytes of stored data, and a file whose data does not fit goes
// on in the next volume under its header again, flagged as continued (the last part
// carries the whole file's CRC; a RAR 4 part before it, the CRC of its own bytes). The
// volumes' bytes, first to last. Entries other than files are not split.
std::vector<std::string> make_rar_volumes(RarVersion version, const std::vector<RarEntry>& entries,
                                          std::size_t volume_data_bytes);
void write_rar(const std::filesystem::path& path, RarVersion version,
               const std::vector<RarEntry>& entries);

}  // namespace tandrel::testing
