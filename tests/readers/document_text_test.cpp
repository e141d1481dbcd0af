/*
 * Checks plain-text extraction from DOCX and XLSX documents, both from raw XML strings and through
 * routes that open the document's zip and answer JSON. docx_text_from_xml is fed a body built by
 * small XML helpers and checked for paragraph order, text boxes, entity handling and a character
 * cap. xlsx_text_from_xml takes the shared-strings part and the first sheet and joins each row's
 * cells with tabs. Route tests write real files, some made by python-docx, xlsxwriter and
 * openpyxl, and compare exact JSON replies or error texts.
 */
#include "readers/document_text.h"

#include <gtest/gtest.h>

#include "support/document_tools.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::TempDir;
using testing::write_stored_zip;

// The paragraphs go inside document and body, followed by an empty sectPr element that gives no
// text in any case here.
std::string body(const std::string& paragraphs) {
  return "<?xml version=\"1.0\"?><w:document><w:body>" + paragraphs +
         "<w:sectPr/></w:body></w:document>";
}

TEST(DocxText, ReadsTheTextElementsOfEachParagraph) {
  struct Case {
    std::string name;
    std::string xml;
    std::string text;
    bool truncated;
  };
  // Each paragraph that yields text adds one line feed. Tab and break elements add nothing, so the
  // runs "a", " b " and "c" join into "a b c". Entities decode only once, so &amp;lt; becomes &lt;
  // and not <, while the numeric reference is left as written. The stray-end case has no body
  // wrapper at all.
  const Case cases[] = {
      {"tabs pass over",
       body("<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
            "<w:r><w:tab/><w:t>after tab</w:t></w:r></w:p>"),
       "after tab\n", false},
      {"table cells",
       body("<w:tbl><w:tr><w:tc><w:p><w:r><w:t>c1</w:t></w:r></w:p></w:tc>"
            "<w:tc><w:p><w:r><w:t>c2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"),
       "c1\nc2\n", false},
      {"runs with and without xml:space",
       body("<w:p><w:r><w:t>a</w:t></w:r><w:r><w:t xml:space=\"preserve\"> b </w:t></w:r>"
            "<w:r><w:br/><w:t>c</w:t></w:r></w:p>"),
       "a b c\n", false},
      {"both start forms in document order",
       body(
           "<w:p><w:r><w:t>plain1</w:t></w:r></w:p><w:p w:rsidR=\"1\"><w:r><w:t>attr</w:t></w:r></w:p>"
           "<w:p><w:r><w:t>plain2</w:t></w:r></w:p>"),
       "plain1\nattr\nplain2\n", false},
      {"blank paragraphs add nothing, others keep their blanks",
       body("<w:p><w:r><w:t xml:space=\"preserve\">   </w:t></w:r></w:p><w:p/>"
            "<w:p><w:r><w:t xml:space=\"preserve\">  x  </w:t></w:r></w:p>"),
       "  x  \n", false},
      {"entities decode once, numeric ones stay",
       body("<w:p><w:r><w:t>&amp;lt; &lt;&gt;&quot;&apos;&amp; &#65;</w:t></w:r></w:p>"),
       "&lt; <>\"'& &#65;\n", false},
      {"an unterminated paragraph ends the text",
       body("<w:p><w:r><w:t>one</w:t></w:r></w:p><w:p><w:r><w:t>two</w:t></w:r>"), "one\n", false},
      {"an unterminated run ends the paragraph's runs",
       body("<w:p><w:r><w:t>one</w:t><w:t>two</w:r></w:p>"), "one\n", false},
      {"a stray end after the last paragraph is no cut", "<w:p><w:t>x</w:t></w:p></w:p>", "x\n",
       false},
      {"not xml at all", "<w:p <w:t <<<>>>", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DocumentText text = docx_text_from_xml(c.xml);
    EXPECT_EQ(text.text, c.text);
    EXPECT_EQ(text.truncated, c.truncated);
  }
}

// xml:space="preserve" lets runs keep leading and trailing blanks.
std::string run(const std::string& text) {
  return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}
// The attribute makes each paragraph start with the attributed form, not the bare <w:p>.
std::string para(const std::string& content) {
  return "<w:p w:rsidR=\"00A1\">" + content + "</w:p>";
}

// A text box as Word writes it: a DrawingML shape holding the paragraphs, and the same
// paragraphs again in the VML picture of its fallback.
std::string text_box(const std::string& paragraphs) {
  // The paragraphs appear twice, once under Choice and once under Fallback, so a reader that took
  // both branches would print every box line twice.
  return "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wp:anchor "
         "distT=\"0\"><a:graphic><a:graphicData uri=\"http://schemas.microsoft.com/office/word/"
         "2010/wordprocessingShape\"><wps:wsp><wps:txbx><w:txbxContent>" +
         paragraphs +
         "</w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor>"
         "</w:drawing></mc:Choice><mc:Fallback><w:pict><v:shape id=\"Text Box 1\" "
         "type=\"#_x0000_t202\"><v:textbox><w:txbxContent>" +
         paragraphs +
         "</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent>"
         "</w:r>";
}

// A paragraph ends at its own end: the paragraphs of a text box inside it come after it, once.
TEST(DocxText, ReadsTextBoxesAsParagraphsOfTheirOwnAfterTheirParagraph) {
  struct Case {
    std::string name;
    std::string paragraphs;
    std::string text;
    bool truncated = false;
  };
  // Exactly the cap's length. In the last case "kept" is already 4 characters, so the box
  // paragraph cannot fit after it and is left out.
  const std::string over(DOCUMENT_TEXT_MAX_CHARS, 'o');
  // Box paragraphs follow their own paragraph in document order. In the nested case, Deep comes
  // right after Mid, before Mid2. Everything under a Fallback is dropped, the inner Fallback's x
  // and the outer one's y alike, giving "ab". An unclosed Fallback or paragraph stops the text
  // after the last paragraph that closed.
  const Case cases[] = {
      {"Word's text box with its fallback",
       para(run("Before") + text_box(para(run("Inner"))) + run(" After")), "Before After\nInner\n"},
      {"two boxes, one of two paragraphs",
       para(run("A") + text_box(para(run("1")) + "<w:p>" + run("2") + "</w:p>") + run("B") +
            text_box(para(run("3")))) +
           para(run("next")),
       "AB\n1\n2\n3\nnext\n"},
      {"a box in a box, in document order",
       para(run("Out") +
            text_box(para(run("Mid") + text_box(para(run("Deep")))) + para(run("Mid2")))) +
           para(run("Next")),
       "Out\nMid\nDeep\nMid2\nNext\n"},
      {"a paragraph holding only a box", para(text_box(para(run("Only")))), "Only\n"},
      {"tabs and breaks in a box add nothing",
       para(text_box(para("<w:r><w:t>x</w:t><w:tab/><w:br/><w:t>y</w:t></w:r>"))), "xy\n"},
      {"a fallback of nothing",
       para(run("a") + "<mc:AlternateContent><mc:Choice Requires=\"w14\">" + run("new") +
            "</mc:Choice><mc:Fallback/></mc:AlternateContent>" + run("b")),
       "anewb\n"},
      {"a fallback between paragraphs",
       "<mc:AlternateContent><mc:Choice Requires=\"w14\">" + para(run("choice")) +
           "</mc:Choice><mc:Fallback>" + para(run("fallback")) +
           "</mc:Fallback></mc:AlternateContent>" + para(run("after")),
       "choice\nafter\n"},
      {"a fallback in a fallback",
       para(run("a") +
            "<mc:AlternateContent><mc:Choice/><mc:Fallback><mc:AlternateContent><mc:Choice/>"
            "<mc:Fallback>" +
            run("x") + "</mc:Fallback></mc:AlternateContent>" + run("y") +
            "</mc:Fallback></mc:AlternateContent>" + run("b")),
       "ab\n"},
      {"self-closing paragraphs", para(run("one")) + "<w:p w:rsidR=\"1\"/>" + para(run("two")),
       "one\ntwo\n"},
      {"a paragraph left open around a closed one ends the text",
       para(run("one")) + "<w:p>" + run("two") + para(run("three")), "one\n"},
      {"a fallback left open ends the text",
       para(run("one")) + para(run("two") + "<mc:Fallback>" + para(run("x"))), "one\n"},
      {"a box over the cap after its paragraph", para(run("kept") + text_box(para(run(over)))),
       "kept\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DocumentText text = docx_text_from_xml(body(c.paragraphs));
    // Only the first 200 characters are printed on failure, since a result can be 200,000 long.
    EXPECT_TRUE(text.text == c.text) << text.text.substr(0, 200);
    EXPECT_EQ(text.truncated, c.truncated);
  }
}

TEST(DocxText, StopsBeforeTheCharacterCap) {
  // Three-byte characters: the cap counts characters, not bytes.
  std::string wide;
  // 60,000 three-byte characters make 180,000 bytes. Counted as characters, three paragraphs make
  // 180,000 and fit, while a fourth would reach 240,000. Counted as bytes, not even two would fit.
  for (int i = 0; i < 60'000; ++i) wide += "\xE4\xB8\x96";
  std::string xml;
  for (const std::string* p : {&wide, &wide, &wide, &wide}) {
    xml += "<w:p><w:r><w:t>" + *p + "</w:t></w:r></w:p>";
  }
  const DocumentText text = docx_text_from_xml(body(xml));
  EXPECT_TRUE(text.text == wide + "\n" + wide + "\n" + wide + "\n") << text.text.size();
  EXPECT_TRUE(text.truncated);

  // The cap is on the text without the paragraph's line feed: 200,000 exactly fits.
  const std::string exact(DOCUMENT_TEXT_MAX_CHARS - 2, 'y');
  // The text is "a", a line feed, then 199,998 y's, which totals exactly 200,000. The final line
  // feed brings the size to 200,001.
  const DocumentText fits =
      docx_text_from_xml(body("<w:p><w:t>a</w:t></w:p><w:p><w:t>" + exact + "</w:t></w:p>"));
  EXPECT_EQ(fits.text.size(), DOCUMENT_TEXT_MAX_CHARS + 1);
  EXPECT_FALSE(fits.truncated);

  // A first paragraph alone over the cap gives no text, and that text is cut.
  const DocumentText over = docx_text_from_xml(
      body("<w:p><w:t>" + std::string(DOCUMENT_TEXT_MAX_CHARS + 1, 'z') + "</w:t></w:p>"));
  // Nothing is kept and truncated is set, with no partial paragraph.
  EXPECT_EQ(over.text, "");
  EXPECT_TRUE(over.truncated);
}

TEST(DocxTextRoute, AnswersTheReplyOrTheReadError) {
  TempDir dir;
  const std::string good = (dir / "a.docx").string();
  write_stored_zip(good, {{"word/document.xml", body("<w:p><w:t>Hi \"you\"\t</w:t></w:p>")}});
  // The reply escapes the quotes, the tab as \t and the paragraph's line feed as \n.
  EXPECT_EQ(*handle_ude_docx_text(good),
            R"({"ok":true,"text":"Hi \"you\"\t\n","truncated":false})");

  struct Case {
    testing::ZipFiles entries;
    std::string error;
  };
  // Index 5 is the first byte after the five-character start tag, where the cut two-byte sequence
  // begins. The last part is one byte over OFFICE_XML_MAX_BYTES.
  const Case cases[] = {
      {{{"word/other.xml", "x"}}, "zip entry not found: word/document.xml"},
      {{{"word/document.xml", "<w:p>\xE2\x82</w:p>"}},
       "utf8 decode: invalid utf-8 sequence of 2 bytes from index 5"},
      {{{"word/document.xml", std::string(OFFICE_XML_MAX_BYTES + 1, ' ')}},
       "entry exceeds size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Every case rewrites the same case.docx, so nothing from a previous case remains in it.
    const std::string path = (dir / "case.docx").string();
    write_stored_zip(path, c.entries);
    auto reply = handle_ude_docx_text(path);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().display(), c.error);
  }
  EXPECT_EQ(handle_ude_docx_text("").error().display(), "path required");
  // The file starts with "PK" but is not a zip; the error text is the zip reader's.
  testing::write_file(dir / "text.docx", "PK not really");
  EXPECT_EQ(handle_ude_docx_text((dir / "text.docx").string()).error().display(),
            "zip open: invalid Zip archive: Not a zip archive");
}

// A document written by python-docx: entities, a tab, an empty paragraph, blanks, a table.
TEST(DocxTextRoute, ReadsADocumentMadeByPythonDocx) {
  TempDir dir;
  const std::string path = (dir / "made.docx").string();
  testing::run_python(
      "import sys, docx\n"
      "d = docx.Document()\n"
      "d.add_paragraph('Fish & chips <b> \"q\" \\'a\\' \\u4e16')\n"
      "p = d.add_paragraph('before'); p.add_run().add_tab(); p.add_run('after')\n"
      "d.add_paragraph('')\n"
      "d.add_paragraph('  spaced  ')\n"
      "t = d.add_table(rows=1, cols=2); t.cell(0, 0).text = 'c1'; t.cell(0, 1).text = 'c2'\n"
      "d.save(sys.argv[1])\n",
      {path});
  auto reply = handle_ude_docx_text(path);
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  // Entities in the saved XML come out decoded, and the tab run adds nothing, giving
  // "beforeafter". The empty paragraph adds no line, blanks stay, and each table cell gets a line
  // of its own after the paragraphs.
  EXPECT_EQ(*reply,
            "{\"ok\":true,\"text\":\"Fish & chips <b> \\\"q\\\" 'a' \xE4\xB8\x96\\n"
            "beforeafter\\n  spaced  \\nc1\\nc2\\n\",\"truncated\":false}");
}

// A python-docx document whose paragraph gets a text box between its runs, as Word writes
// one (no tool here writes text boxes): the box's paragraph reads once, after its paragraph.
TEST(DocxTextRoute, ReadsATextBoxOnceAfterItsParagraph) {
  TempDir dir;
  const std::string path = (dir / "box.docx").string();
  // The script saves a document with a two-run paragraph, asserts that the XML has exactly one run
  // boundary, and splices the text box passed as argv[2] into it. Every other part is copied
  // unchanged into a deflated zip.
  testing::run_python(
      "import sys, zipfile, docx\n"
      "made = sys.argv[1] + '.made'\n"
      "d = docx.Document(); p = d.add_paragraph('Before'); p.add_run(' After')\n"
      "d.add_paragraph('Last'); d.save(made)\n"
      "src = zipfile.ZipFile(made)\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as out:\n"
      "    for name in src.namelist():\n"
      "        data = src.read(name)\n"
      "        if name == 'word/document.xml':\n"
      "            text = data.decode()\n"
      "            assert text.count('</w:r><w:r>') == 1, text\n"
      "            data = text.replace('</w:r><w:r>', '</w:r>' + sys.argv[2] + '<w:r>').encode()\n"
      "        out.writestr(name, data)\n",
      {path, text_box(para(run("Inner")))});
  // The box paragraph reads once, between its own paragraph and "Last".
  EXPECT_EQ(*handle_ude_docx_text(path),
            R"({"ok":true,"text":"Before After\nInner\nLast\n","truncated":false})");
}

std::string sheet(const std::string& rows) {
  return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>";
}

TEST(XlsxText, ReadsTheRowsOfTheFirstSheet) {
  // Item 1 joins its runs "o" and "ne " with the phonetic "ph" into "one ph". The item with an
  // attribute is not counted, so index 2 (written "+2") reaches "a &amp; b", which stays
  // undecoded.
  const std::string strings =
      "<sst><si><t>zero</t></si><si><r><t>o</t></r><r><t xml:space=\"preserve\">ne </t></r>"
      "<rPh><t>ph</t></rPh></si><si attr=\"x\"><t>skipped</t></si><si><t>a &amp; b</t></si></sst>";
  struct Case {
    std::string name;
    std::string sheet;
    std::string text;
    bool truncated;
  };
  // Index 9 lies past the three counted items; -1, "x" and a missing value are not usable indices
  // either, so each leaves an empty field. A non-string value like "end" is printed as written.
  // Rows without cells add no line.
  const Case cases[] = {
      {"string, number, empty",
       sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>42</v></c>"
             "<c r=\"C1\" s=\"1\"></c></row>"),
       "zero\t42\t\n", false},
      {"joined runs with phonetics, entities as written",
       sheet("<row r=\"1\"><c t=\"s\"><v>1</v></c><c t=\"s\"><v>+2</v></c></row>"),
       "one ph\ta &amp; b\n", false},
      {"bad indices give empty fields",
       sheet("<row r=\"1\"><c t=\"s\"><v>9</v></c><c t=\"s\"><v>-1</v></c><c t=\"s\"><v>x</v></c>"
             "<c t=\"s\"></c><c r=\"E1\"><v>end</v></c></row>"),
       "\t\t\t\tend\n", false},
      {"a cell without attributes",
       sheet("<row r=\"1\"><c><v>1</v></c><c r=\"B1\"><v>2</v></c></row>"), "1\t2\n", false},
      {"a self-closing cell is an empty field in its own place",
       sheet("<row r=\"1\"><c r=\"A1\" s=\"2\"/><c r=\"B1\"><v>7</v></c><c r=\"C1\"/></row>"),
       "\t7\t\n", false},
      {"rows without cells add nothing",
       sheet("<row r=\"1\"></row><row r=\"2\"><c r=\"A2\"><v>1</v></c></row><row r=\"3\"/>"), "1\n",
       false},
      {"rows without attributes",
       sheet("<row><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>1</v></c></row>"
             "<row><c r=\"A2\"><v>2</v></c></row>"),
       "zero\t1\n2\n", false},
      {"bare rows mixed with numbered ones, in document order",
       sheet("<row><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v></c></row>"
             "<row><c r=\"A3\"><v>3</v></c></row><row r=\"4\" spans=\"1:1\"><c r=\"A4\"><v>4</v>"
             "</c></row><row></row><row><c r=\"A6\"><v>6</v></c></row>"),
       "1\n2\n3\n4\n6\n", false},
      {"empty sheetData", "<worksheet><sheetData/></worksheet>", "", false},
      {"no sheet", "", "", false},
      {"an unterminated row", "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c>", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DocumentText text = xlsx_text_from_xml(strings, c.sheet);
    EXPECT_EQ(text.text, c.text);
    EXPECT_EQ(text.truncated, c.truncated);
  }
  // With no shared strings, index 0 finds nothing, leaving an empty field before the 3.
  EXPECT_EQ(xlsx_text_from_xml(
                "", sheet("<row r=\"1\"><c t=\"s\"><v>0</v></c><c r=\"B1\"><v>3</v></c></row>"))
                .text,
            "\t3\n");
}

// An inline-string cell holds its text in its own "<is>", read as a shared string item is;
// a cell may be written "<c>", without attributes.
TEST(XlsxText, ReadsInlineStringsAndCellsWithoutAttributes) {
  const std::string strings = "<sst><si><t>shared</t></si></sst>";
  const auto inline_cell = [](const std::string& is) {
    return "<c r=\"A1\" t=\"inlineStr\">" + is + "</c>";
  };
  struct Case {
    std::string name;
    std::string row;
    std::string text;
  };
  // An inlineStr cell reads only its is element, never a v, so a cell with only a value gives an
  // empty field, and one with both gives just the text.
  const Case cases[] = {
      {"an inline string beside a number", inline_cell("<is><t>text</t></is>") + "<c><v>4</v></c>",
       "text\t4\n"},
      {"runs and phonetics joined, entities as written",
       inline_cell("<is><r><t xml:space=\"preserve\">a </t></r><r><rPr><b/></rPr><t>b&amp;c</t>"
                   "</r><rPh sb=\"0\" eb=\"1\"><t>ph</t></rPh></is>"),
       "a b&amp;cph\n"},
      {"a text that reads like a shared-string type", inline_cell("<is><t>t=\"s\"</t></is>"),
       "t=\"s\"\n"},
      {"a value element beside the text is not read", inline_cell("<is><t>kept</t></is><v>0</v>"),
       "kept\n"},
      {"no string item, an empty field", inline_cell("<v>1</v>") + "<c><v>2</v></c>", "\t2\n"},
      {"an empty string item", inline_cell("<is></is>") + "<c><v>2</v></c>", "\t2\n"},
      {"a self-closing inline cell", "<c r=\"A1\" t=\"inlineStr\"/><c><v>2</v></c>", "\t2\n"},
      {"bare cells of every kind", "<c t=\"s\"><v>0</v></c><c></c><c><v>7</v></c>",
       "shared\t\t7\n"},
      {"bare and attributed cells in document order",
       "<c><v>1</v></c><c r=\"B1\"><v>2</v></c><c><v>3</v></c><c r=\"D1\"><v>4</v></c>",
       "1\t2\t3\t4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DocumentText text = xlsx_text_from_xml(strings, sheet("<row>" + c.row + "</row>"));
    EXPECT_EQ(text.text, c.text);
    EXPECT_FALSE(text.truncated);
  }
  // A row's cells are its own: the next row's bare cell is not taken into it.
  EXPECT_EQ(xlsx_text_from_xml("", sheet("<row r=\"1\"></row><row><c><v>1</v></c></row>")).text,
            "1\n");
}

TEST(XlsxText, StopsBeforeTheCapAndSaysTheTextIsCut) {
  // Each row: two values of 40,000 bytes; the test counts value bytes, not tabs.
  const std::string value(40'000, 'v');
  std::string rows;
  for (int i = 0; i < 4; ++i) {
    rows += "<row r=\"" + std::to_string(i + 1) + "\"><c r=\"A\"><v>" + value +
            "</v></c><c r=\"B\"><v>" + value + "</v></c></row>";
  }
  const DocumentText text = xlsx_text_from_xml("", sheet(rows));
  const std::string line = value + "\t" + value + "\n";
  EXPECT_TRUE(text.text == line + line) << text.text.size();  // a third row would pass the cap
  EXPECT_TRUE(text.truncated);
}

// truncated says exactly whether text was left out at the cap; both start forms of a DOCX
// paragraph count; a self-closing XLSX cell keeps its column.
TEST(DocumentText, TruncatedOnlyWhenTheCapLeftTextOut) {
  const std::string fits(DOCUMENT_TEXT_MAX_CHARS, 'f');
  const std::string over(DOCUMENT_TEXT_MAX_CHARS + 1, 'o');
  auto paragraph = [](const std::string& text, bool spaced) {
    return std::string(spaced ? "<w:p w:rsidR=\"00A1\">" : "<w:p>") + "<w:r><w:t>" + text +
           "</w:t></w:r></w:p>";
  };
  auto row = [](const std::string& cells) { return "<row r=\"1\">" + cells + "</row>"; };
  auto value = [](const std::string& v) { return "<c r=\"A1\"><v>" + v + "</v></c>"; };
  struct Case {
    std::string name;
    bool docx;
    std::string xml;
    std::string text;
    bool truncated;
  };
  // Blank paragraphs after an exact fit are dropped without setting truncated. Each self-closing
  // cell keeps its tab, so two empty cells give one tab. A cell cut off before its end yields
  // nothing.
  const Case cases[] = {
      {"docx: a first paragraph alone over the cap", true, body(paragraph(over, true)), "", true},
      {"docx: over the cap after one that fits", true,
       body(paragraph("a", false) + paragraph(over, false)), "a\n", true},
      {"docx: the cap met exactly, read to the end", true, body(paragraph(fits, true)), fits + "\n",
       false},
      {"docx: blank paragraphs past the cap are no text left out", true,
       body(paragraph(fits, false) + paragraph("   ", false)), fits + "\n", false},
      {"docx: plain starts before, between and after spaced ones", true,
       body(paragraph("1", false) + paragraph("2", true) + paragraph("3", false) +
            paragraph("4", true) + paragraph("5", false)),
       "1\n2\n3\n4\n5\n", false},
      {"docx: only plain starts", true, body(paragraph("1", false) + paragraph("2", false)),
       "1\n2\n", false},
      {"docx: nothing at all", true, "", "", false},
      {"xlsx: a first row alone over the cap", false, sheet(row(value(over))), "", true},
      {"xlsx: the cap met exactly, read to the end", false, sheet(row(value(fits))), fits + "\n",
       false},
      {"xlsx: an empty sheet", false, "<worksheet><sheetData/></worksheet>", "", false},
      {"xlsx: a styled empty cell first, between and last", false,
       sheet(row("<c r=\"A1\" s=\"3\"/><c r=\"B1\"><v>b</v></c><c r=\"C1\" s=\"3\"/>"
                 "<c r=\"D1\"><v>d</v></c><c r=\"E1\" s=\"1\" />")),
       "\tb\t\td\t\n", false},
      {"xlsx: a row of styled empty cells", false,
       sheet(row("<c r=\"A1\" s=\"3\"/><c r=\"B1\" s=\"3\"/>")), "\t\n", false},
      {"xlsx: a self-closing cell without its end", false, sheet(row("<c r=\"A1\" s=\"3\"")), "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // XLSX cases pass no shared strings, since none of them holds a string cell.
    const DocumentText text = c.docx ? docx_text_from_xml(c.xml) : xlsx_text_from_xml("", c.xml);
    EXPECT_TRUE(text.text == c.text) << text.text.size() << " bytes";
    EXPECT_EQ(text.truncated, c.truncated);
  }
}

TEST(XlsxTextRoute, FailsAsTheZipReaderForTheSheetAndReadsWithoutSharedStrings) {
  TempDir dir;
  EXPECT_EQ(handle_ude_xlsx_text("").error().display(), "path required");
  testing::write_file(dir / "text.xlsx", "PK not really");
  const std::string no_sheet = (dir / "no-sheet.xlsx").string();
  // This zip has other parts but no first sheet.
  write_stored_zip(no_sheet, {{"xl/sharedStrings.xml", "<sst/>"}, {"xl/workbook.xml", "<w/>"}});
  const std::string cut = (dir / "cut.xlsx").string();
  // The sheet is one byte over the size limit.
  write_stored_zip(cut, {{"xl/worksheets/sheet1.xml", std::string(OFFICE_XML_MAX_BYTES + 1, ' ')}});
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {(dir / "missing.xlsx").string(), "open failed: No such file or directory (os error 2)"},
      {(dir / "text.xlsx").string(), "zip open: invalid Zip archive: Not a zip archive"},
      {no_sheet, "zip entry not found: xl/worksheets/sheet1.xml"},
      {cut, "entry exceeds size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto reply = handle_ude_xlsx_text(c.path);
    // On an unexpected success the reply text is printed.
    ASSERT_FALSE(reply.ok()) << *reply;
    EXPECT_EQ(reply.error().display(), c.error);
  }
  const std::string numbers = (dir / "numbers.xlsx").string();
  write_stored_zip(numbers, {{"xl/worksheets/sheet1.xml",
                              sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" s=\"1\"/>"
                                    "<c r=\"C1\"><v>3</v></c></row>")}});
  // The self-closing styled B1 keeps its column, giving an empty field between 1 and 3.
  EXPECT_EQ(*handle_ude_xlsx_text(numbers), R"({"ok":true,"text":"1\t\t3\n","truncated":false})");

  // xlsxwriter writes no shared strings for a sheet of numbers, and a styled blank cell as
  // "<c r=... s=.../>".
  const std::string styled = (dir / "styled.xlsx").string();
  testing::run_python(
      "import sys, zipfile, xlsxwriter\n"
      "wb = xlsxwriter.Workbook(sys.argv[1]); ws = wb.add_worksheet()\n"
      "bold = wb.add_format({'bold': True})\n"
      "ws.write_blank(0, 0, None, bold); ws.write_number(0, 1, 2)\n"
      "ws.write_blank(0, 2, None, bold); ws.write_number(0, 3, 4)\n"
      "wb.close()\n"
      "names = zipfile.ZipFile(sys.argv[1]).namelist()\n"
      "assert 'xl/sharedStrings.xml' not in names, names\n",
      {styled});
  EXPECT_EQ(*handle_ude_xlsx_text(styled), R"({"ok":true,"text":"\t2\t\t4\n","truncated":false})");
  const std::string bad = (dir / "bad.xlsx").string();
  // The shared-strings part holds a byte that is not valid UTF-8. The read still succeeds, with
  // the string cell left empty.
  write_stored_zip(bad,
                   {{"xl/sharedStrings.xml", "<si><t>\xFF</t></si>"},
                    {"xl/worksheets/sheet1.xml",
                     sheet("<row r=\"1\"><c t=\"s\"><v>0</v></c><c r=\"B1\"><v>5</v></c></row>")}});
  EXPECT_EQ(*handle_ude_xlsx_text(bad), R"({"ok":true,"text":"\t5\n","truncated":false})");
}

// The row element's attributes are optional, and writers that stream a sheet leave them
// out: a workbook of xlsxwriter's whose first and third rows are rewritten without them,
// which openpyxl reads back with every value in its place.
TEST(XlsxTextRoute, ReadsRowsWrittenWithoutAttributes) {
  TempDir dir;
  const std::string book = (dir / "bare-rows.xlsx").string();
  // The regex visits the three row start tags in order; only the second keeps its attributes, and
  // the first and third become bare. The script then prints openpyxl's values one row per line,
  // joined by tabs, and run_python returns that output.
  const std::string values = testing::run_python(
      "import re, sys, zipfile, xlsxwriter, openpyxl\n"
      "made = sys.argv[1] + '.made'\n"
      "wb = xlsxwriter.Workbook(made); ws = wb.add_worksheet()\n"
      "ws.write_string(0, 0, 'one'); ws.write_number(0, 1, 1)\n"
      "ws.write_string(1, 0, 'two'); ws.write_number(1, 1, 2)\n"
      "ws.write_string(2, 0, 'three'); ws.write_number(2, 1, 3)\n"
      "wb.close()\n"
      "src = zipfile.ZipFile(made)\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as out:\n"
      "    for name in src.namelist():\n"
      "        data = src.read(name)\n"
      "        if name == 'xl/worksheets/sheet1.xml':\n"
      "            rows = iter(range(3))\n"
      "            bare = lambda m: m.group(0) if next(rows) == 1 else '<row>'\n"
      "            text = re.sub(r'<row [^>]*>', bare, data.decode())\n"
      "            assert text.count('<row>') == 2, text\n"
      "            data = text.encode()\n"
      "        out.writestr(name, data)\n"
      "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
      "for row in ws.iter_rows(values_only=True):\n"
      "    print('\\t'.join(str(v) for v in row))\n",
      {book});
  EXPECT_EQ(values, "one\t1\ntwo\t2\nthree\t3\n");
  EXPECT_EQ(*handle_ude_xlsx_text(book),
            R"({"ok":true,"text":"one\t1\ntwo\t2\nthree\t3\n","truncated":false})");
}

// Shared strings as xlsxwriter writes them, and inline strings as openpyxl writes them.
TEST(XlsxTextRoute, ReadsWorkbooksMadeByXlsxwriterAndOpenpyxl) {
  TempDir dir;
  const std::string shared = (dir / "shared.xlsx").string();
  testing::run_python(
      "import sys, xlsxwriter\n"
      "wb = xlsxwriter.Workbook(sys.argv[1]); ws = wb.add_worksheet('First')\n"
      "ws.write_string(0, 0, 'Fish & <chips>'); ws.write_number(0, 1, 42)\n"
      "ws.write_string(0, 2, '\\u4e16\\u754c\\ttab')\n"
      "ws.write_string(2, 1, 'Fish & <chips>')\n"
      "wb.add_worksheet('Second').write_string(0, 0, 'not read')\n"
      "wb.close()\n",
      {shared});
  // Entities stay as the sheet writes them, and the tab inside the third string passes through,
  // escaped as \t. B3 comes out with no leading tab and the missing row 2 adds no line, so cell
  // and row positions insert no empty fields. The second sheet is never read.
  EXPECT_EQ(
      *handle_ude_xlsx_text(shared),
      "{\"ok\":true,\"text\":\"Fish &amp; &lt;chips&gt;\\t42\\t\xE4\xB8\x96\xE7\x95\x8C\\ttab\\n"
      "Fish &amp; &lt;chips&gt;\\n\",\"truncated\":false}");

  const std::string inline_strings = (dir / "inline.xlsx").string();
  testing::run_python(
      "import sys, openpyxl\n"
      "wb = openpyxl.Workbook(); ws = wb.active\n"
      "ws['A1'] = 'text'; ws['B1'] = 42; ws['C1'] = True; ws['A2'] = 1.5\n"
      "wb.save(sys.argv[1])\n",
      {inline_strings});
  // The True cell comes out as 1, and 1.5 sits on the second row.
  EXPECT_EQ(*handle_ude_xlsx_text(inline_strings),
            R"({"ok":true,"text":"text\t42\t1\n1.5\n","truncated":false})");
}

// XlsxWriter's constant-memory mode writes every string inline, rich strings as runs.
TEST(XlsxTextRoute, ReadsTheInlineStringsOfAStreamingWriter) {
  TempDir dir;
  const std::string book = (dir / "streamed.xlsx").string();
  testing::run_python(
      "import sys, zipfile, xlsxwriter\n"
      "wb = xlsxwriter.Workbook(sys.argv[1], {'constant_memory': True}); ws = wb.add_worksheet()\n"
      "bold = wb.add_format({'bold': True})\n"
      "ws.write_string(0, 0, 'Fish & <chips>'); ws.write_number(0, 1, 42)\n"
      "ws.write_rich_string(0, 2, 'a ', bold, 'bold', ' c')\n"
      "ws.write_string(1, 0, '  spaced ')\n"
      "wb.close()\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert 'xl/sharedStrings.xml' not in z.namelist()\n"
      "assert b't=\"inlineStr\"' in z.read('xl/worksheets/sheet1.xml')\n",
      {book});
  // The rich string's three runs join into "a bold c", and the blanks around "spaced" are kept.
  EXPECT_EQ(*handle_ude_xlsx_text(book),
            R"({"ok":true,"text":"Fish &amp; &lt;chips&gt;\t42\ta bold c\n  spaced \n",)"
            R"("truncated":false})");
}

}  // namespace
}  // namespace tandrel
