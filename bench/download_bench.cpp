// bench/download_bench.cpp: downloads one url to a path with the engine and prints the time.
//   bench_download_bench <url> <destination> [connections=8]
// The destination and its side files should not exist (a final manifest would make the run
// a no-op); bench/run_download_bench.sh clears them between runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "ude/download.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <url> <destination> [connections]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::filesystem::path destination = argv[2];
  const std::size_t connections = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8;

  const auto started = std::chrono::steady_clock::now();
  auto client = tandrel::HttpClient::build({});
  if (!client.ok()) {
    std::fprintf(stderr, "download failed: %s\n", client.error().display().c_str());
    return 1;
  }
  const tandrel::DownloadContext context{std::move(client).value(), nullptr, std::nullopt, {}, {}};
  auto result = tandrel::download_url_multi_connection(destination, url, context, connections);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  if (!result.ok()) {
    std::fprintf(stderr, "download failed: %s\n", result.error().display().c_str());
    return 1;
  }
  const double seconds = elapsed.count();
  std::printf("%llu bytes in %.3f s (%.1f MiB/s)\n", static_cast<unsigned long long>(result->total),
              seconds, static_cast<double>(result->total) / (1024.0 * 1024.0) / seconds);
  return 0;
}
