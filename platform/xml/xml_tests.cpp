/*
 * Tests the XML reader by writing documents into a private temporary directory, loading them with
 * XmlDocument and comparing what the nodes report. Most tests render an element's children as a
 * short string with Describe, so that each case in a table is one line. The cases cover which
 * content forms nodes, element and attribute text, list access in any order, the accepted
 * encodings, files that must be refused, the LoadKept sharing rules, program-style paths and very
 * deep nesting. Each TEST_F gets a fresh directory from SetUp, and TearDown removes it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/xml/xml.h"

namespace {

namespace fs = std::filesystem;

// A private directory for the files of one test, removed afterwards.
class XmlFiles : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array and not a
  // string literal; a failed ASSERT here stops the test before it runs.
  void SetUp() override {
    char pattern[] = "/tmp/xml_tests.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // remove_all also deletes the subdirectories, the directory and the FIFO that some tests create.
  void TearDown() override { fs::remove_all(dir_); }

  // Creates missing parent directories so that names like "Program Files/Tesk/TeskEvnts.xml" work,
  // overwrites any file of the same name, and returns the path as UTF-16 because the loaders take
  // UTF-16.
  std::u16string Write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return ToUtf16(path.string());
  }

  fs::path dir_;
};

std::u16string TextOf(const XmlNode& node) {
  // The marker makes a failed Text call visible in the comparison that uses the result, as well as
  // in the EXPECT below.
  std::u16string text = u"<failed>";
  EXPECT_EQ(node.Text(&text), S_OK);
  return text;
}

std::u16string NameOf(const XmlNode& node) {
  std::u16string name = u"<failed>";
  EXPECT_EQ(node.Name(&name), S_OK);
  return name;
}

// The child nodes of `node` as "kind:name-or-text" items separated by "|".
std::string Describe(const XmlNode& node) {
  std::string out;
  const XmlNodeList children = node.ChildNodes();
  // Items are read in ascending order, which takes the list's cursor path; Length is walked again
  // on each pass.
  for (std::size_t i = 0; i < children.Length(); ++i) {
    const XmlNode child = children.Item(i);
    if (!out.empty()) out += "|";
    switch (child.Type()) {
      case XmlNodeType::Element: out += "E:" + ToUtf8(NameOf(child)); break;
      case XmlNodeType::Text: out += "T:" + ToUtf8(TextOf(child)); break;
      case XmlNodeType::CData: out += "C:" + ToUtf8(TextOf(child)); break;
      case XmlNodeType::Comment: out += "#:" + ToUtf8(TextOf(child)); break;
      // A processing instruction is shown as target and content, so "<?step go?>" becomes
      // "?:step=go".
      case XmlNodeType::ProcessingInstruction: out += "?:" + ToUtf8(NameOf(child)) + "=" + ToUtf8(TextOf(child)); break;
      // ChildNodes never yields attributes, so "?" marks a kind that should not appear among
      // children.
      default: out += "?"; break;
    }
  }
  return out;
}

TEST_F(XmlFiles, WhichContentFormsNodes) {
  struct Case {
    const char* name;
    const char* document;
    const char* children;  // of the document element, as Describe writes them
  } cases[] = {
      {"white space between elements forms no node", "<r>\n  <a/>\t<b/>\r\n</r>", "E:a|E:b"},
      {"comments and processing instructions are nodes", "<r><!--note--><?step go?><a/></r>", "#:note|?:step=go|E:a"},
      {"text beside elements keeps its blanks", "<r> hi <a/>there</r>", "T: hi |E:a|T:there"},
      {"CDATA is its own node", "<r><![CDATA[x<y]]>z</r>", "C:x<y|T:z"},
      {"no children", "<r/>", ""},
      {"only white space inside", "<r>  \n\t </r>", ""},
      {"references are resolved", "<r>a&amp;b&#x20AC;&lt;</r>", "T:a&b\xE2\x82\xAC<"},
      {"line ends become line feeds", "<r>a\r\nb\rc</r>", "T:a\nb\nc"},
      {"declaration and outer comments are no children",
       "<?xml version=\"1.0\"?>\n<!-- head --><r><a/></r><!-- tail -->", "E:a"},
  };
  // Every case reuses the name case.xml, and Write overwrites it; each case gets a new document.
  for (const auto& c : cases) {
    XmlDocument doc;
    // ASSERT ends the whole test at the first case that fails to load, reporting the case name and
    // LoadError.
    ASSERT_EQ(doc.Load(Write("case.xml", c.document)), S_OK) << c.name << ": " << doc.LoadError();
    EXPECT_EQ(Describe(doc.DocumentElement()), c.children) << c.name;
  }
}

TEST_F(XmlFiles, TextOfElementsAttributesAndOtherNodes) {
  XmlDocument doc;
  ASSERT_EQ(doc.Load(Write("events.xml",
                           "<ProductID ID=\"{A}\" q='say &quot;hi&quot;'>\n"
                           "  <Event No=\"101\">\n"
                           "    <Name>Disk full</Name>\n"
                           "    <Desc>Volume <b>C</b> is <![CDATA[ <full> ]]>!<!--x--><?pi y?></Desc>\n"
                           "  </Event>\n"
                           "  <!-- spare -->\n"
                           "</ProductID>\n")),
            S_OK);
  const XmlNode root = doc.DocumentElement(u"ProductID");
  ASSERT_TRUE(root);
  EXPECT_EQ(TextOf(root.Attribute(u"ID")), u"{A}");
  EXPECT_EQ(TextOf(root.Attribute(u"q")), u"say \"hi\"");

  const XmlNodeList events = root.ChildNodes();
  // Two children, Event and the comment: the white-space-only text between them forms no node.
  ASSERT_EQ(events.Length(), 2u);
  const XmlNode event = events.Item(0);
  const XmlNodeList parts = event.ChildNodes();
  ASSERT_EQ(parts.Length(), 2u);
  EXPECT_EQ(TextOf(parts.Item(0)), u"Disk full");
  // Descendants' character data and CDATA, without comments and processing instructions.
  EXPECT_EQ(TextOf(parts.Item(1)), u"Volume C is  <full> !");
  // An element's text includes the white space of nested text nodes, not the dropped ones.
  EXPECT_EQ(TextOf(event), u"Disk fullVolume C is  <full> !");
  // A comment's text is its content with the blanks kept, here " spare ".
  EXPECT_EQ(TextOf(events.Item(1)), u" spare ");
  EXPECT_EQ(events.Item(1).Type(), XmlNodeType::Comment);
}

TEST_F(XmlFiles, AttributesAndFirstChild) {
  XmlDocument doc;
  ASSERT_EQ(doc.Load(Write("a.xml", "<r No=\"7\" Empty=\"\"><!--c--><a/>text</r>")), S_OK);
  const XmlNode root = doc.DocumentElement();

  const XmlNode no = root.Attribute(u"No");
  EXPECT_EQ(no.Type(), XmlNodeType::Attribute);
  EXPECT_EQ(NameOf(no), u"No");
  EXPECT_EQ(TextOf(no), u"7");
  EXPECT_EQ(TextOf(root.Attribute(u"Empty")), u"");
  EXPECT_FALSE(root.Attribute(u"no")) << "names are case-sensitive";
  EXPECT_FALSE(root.Attribute(u"Missing"));
  // The name is four code units, "No", a null and "x"; Attribute compares the full length, so it
  // must not match "No".
  EXPECT_FALSE(root.Attribute(std::u16string(u"No\0x", 4))) << "no match on a prefix";
  EXPECT_FALSE(no.Attribute(u"No")) << "only elements have attributes";
  EXPECT_EQ(no.ChildNodes().Length(), 0u);

  EXPECT_EQ(root.FirstChild().Type(), XmlNodeType::Comment);
  // Item(0) is the comment, so Item(1) is <a/>.
  EXPECT_FALSE(root.ChildNodes().Item(1).FirstChild()) << "<a/> has no child";
  EXPECT_FALSE(root.FirstChild().FirstChild()) << "a comment has no child";

  // The null node answers every question without failing hard.
  const XmlNode null;
  // Checks that Name and Text leave the output string unchanged when they fail.
  std::u16string untouched = u"keep";
  EXPECT_EQ(null.Text(&untouched), E_POINTER);
  EXPECT_EQ(null.Name(&untouched), E_POINTER);
  EXPECT_EQ(untouched, u"keep");
  EXPECT_EQ(root.Text(nullptr), E_POINTER);
  EXPECT_FALSE(null.FirstChild());
  EXPECT_EQ(null.ChildNodes().Length(), 0u);
}

TEST_F(XmlFiles, ListItemsByPositionInAnyOrder) {
  XmlDocument doc;
  ASSERT_EQ(doc.Load(Write("l.xml", "<r><a/><b/><c/><d/></r>")), S_OK);
  const XmlNodeList list = doc.DocumentElement().ChildNodes();
  ASSERT_EQ(list.Length(), 4u);
  // The order exercises every path in Item: 0 to 3 step forward from the cursor, 2 after 3 and 0
  // after 2 restart from the first child, 3 after 0 walks forward, 1 after 3 restarts, and 1 after
  // 1 takes zero steps.
  const std::size_t order[] = {0, 1, 2, 3, 2, 0, 3, 1, 1};
  // Item i is the letter 'a' + i, so index 2 must be named "c".
  for (std::size_t i : order) EXPECT_EQ(NameOf(list.Item(i)), std::u16string(1, static_cast<char16_t>(u'a' + i))) << i;
  EXPECT_FALSE(list.Item(4));
  // The largest size_t makes the walk run off the last sibling and return the null node; no index
  // arithmetic overflows.
  EXPECT_FALSE(list.Item(static_cast<std::size_t>(-1)));
  // A miss returns before the cursor is updated, so index 3 is still found.
  EXPECT_EQ(NameOf(list.Item(3)), u"d") << "a miss does not disturb the list";
}

TEST_F(XmlFiles, DocumentElementByName) {
  XmlDocument doc;
  EXPECT_FALSE(doc.DocumentElement()) << "a new document is empty";
  EXPECT_FALSE(doc.DocumentElement(u"ProductID"));
  ASSERT_EQ(doc.Load(Write("p.xml", "<ProductID ID=\"x\"/>")), S_OK);
  EXPECT_TRUE(doc.DocumentElement(u"ProductID"));
  EXPECT_FALSE(doc.DocumentElement(u"productid"));
  EXPECT_FALSE(doc.DocumentElement(u"Product"));
}

// The same events file in each encoding the reader accepts.
std::string Utf16Bytes(std::u16string_view text, bool bigEndian) {
  // Writes each UTF-16 code unit as two bytes in the chosen order, for example '<' (0x003C) as 3C
  // 00 little-endian; a character above U+FFFF is already two units and is written as they stand.
  std::string out;
  for (char16_t c : text) {
    const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

TEST_F(XmlFiles, ReadsUtf8Utf16AndDeclaredLatin1) {
  // The last character lies outside the Basic Multilingual Plane, which tests surrogate pairs in
  // both directions.
  const std::u16string name = u"Temp\u00E9rature \u20AC \U0001F4BE";
  const std::u16string body = u"<ProductID ID=\"\u00C5\"><E No=\"1\"><N>" + name + u"</N></E></ProductID>";
  // With no byte order mark, the UTF-16 cases with this declaration must be recognised by the byte
  // pattern of the declaration alone.
  const std::u16string declared = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + body;
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string expectedName;
  } cases[] = {
      {"utf-8", ToUtf8(body), name},
      {"utf-8 with byte order mark", "\xEF\xBB\xBF" + ToUtf8(body), name},
      {"utf-16 little-endian with mark", "\xFF\xFE" + Utf16Bytes(body, false), name},
      {"utf-16 big-endian with mark", "\xFE\xFF" + Utf16Bytes(body, true), name},
      {"utf-16 little-endian by declaration", Utf16Bytes(declared, false), name},
      {"utf-16 big-endian by declaration", Utf16Bytes(declared, true), name},
      {"iso-8859-1 by declaration",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><ProductID ID=\"\xC5\"><E No=\"1\"><N>Temp\xE9rature"
       "</N></E></ProductID>",
       u"Temp\u00E9rature"},
  };
  for (const auto& c : cases) {
    XmlDocument doc;
    ASSERT_EQ(doc.Load(Write("enc.xml", c.bytes)), S_OK) << c.name << ": " << doc.LoadError();
    const XmlNode root = doc.DocumentElement(u"ProductID");
    ASSERT_TRUE(root) << c.name;
    EXPECT_EQ(TextOf(root.Attribute(u"ID")), u"\u00C5") << c.name;
    // The first child of ProductID is E, and E's first child is N, whose text is the name.
    EXPECT_EQ(TextOf(root.FirstChild().FirstChild()), c.expectedName) << c.name;
  }
}

TEST_F(XmlFiles, BrokenOrMissingFilesLeaveTheDocumentEmpty) {
  // A directory and a FIFO with no writer test the refusal of non-regular files; the reader opens
  // with O_NONBLOCK, so the FIFO does not block the open.
  fs::create_directories(dir_ / "a-directory.xml");
  ASSERT_EQ(mkfifo((dir_ / "a-pipe.xml").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* file;
    const char* bytes;  // nullptr: not written
  } cases[] = {
      {"missing file", "missing.xml", nullptr},
      {"a directory", "a-directory.xml", nullptr},
      {"a pipe with no writer", "a-pipe.xml", nullptr},
      {"empty file", "empty.xml", ""},
      {"only white space and a comment", "blank.xml", "  <!-- nothing -->\n"},
      {"cut short", "cut.xml", "<ProductID ID=\"x\"><E No=\"1\"><N>n</N>"},
      {"mismatched end tag", "mismatch.xml", "<ProductID><E></F></ProductID>"},
      {"unquoted attribute", "attr.xml", "<ProductID ID=x/>"},
      {"two document elements", "two.xml", "<ProductID/><ProductID/>"},
      {"text before the document element", "text.xml", "junk<ProductID/>"},
      {"attribute given twice", "dup.xml", "<ProductID ID=\"a\"><E No=\"1\" No=\"2\"/></ProductID>"},
      {"not xml at all", "binary.xml", "\x89PNG\r\n\x1a\n"},
  };
  // Each case runs through both Load and LoadKept, called through a pointer to member; LoadKept
  // hands missing and non-regular paths to Load.
  for (auto load : {&XmlDocument::Load, &XmlDocument::LoadKept})
    for (const auto& c : cases) {
      // Cases without bytes are not written, so the path names whatever is already there: nothing,
      // the directory or the FIFO.
      const std::u16string path = c.bytes != nullptr ? Write(c.file, c.bytes) : ToUtf16((dir_ / c.file).string());
      XmlDocument doc;
      // Loading a good file first shows that a failed load empties the document instead of keeping
      // the earlier tree.
      ASSERT_EQ((doc.*load)(Write("good.xml", "<ProductID ID=\"old\"><E/></ProductID>")), S_OK);
      const XmlNode old = doc.DocumentElement();

      EXPECT_EQ((doc.*load)(path), S_FALSE) << c.name;
      EXPECT_FALSE(doc.DocumentElement()) << c.name;
      EXPECT_FALSE(doc.DocumentElement(u"ProductID")) << c.name;
      EXPECT_FALSE(doc.LoadError().empty()) << c.name;
      // Nodes taken before keep the tree they came from.
      EXPECT_EQ(TextOf(old.Attribute(u"ID")), u"old") << c.name;
      // The old node holds a shared reference to its tree, so it stays readable after the document
      // has failed another load.
      EXPECT_EQ(old.ChildNodes().Length(), 1u) << c.name;
    }
}

// LoadKept reads a file again only when it is another file or changed size or time; a file
// rewritten in place with the same size and time is (by design) still the one kept.
TEST_F(XmlFiles, KeptTreesLastWhileTheFileIsUnchanged) {
  const std::u16string path = Write("events.xml", "<ProductID ID=\"one\"/>");
  const std::string host = ToUtf8(path);
  struct stat first;
  // The first stat provides the access and modification times that later steps set back.
  ASSERT_EQ(stat(host.c_str(), &first), 0);
  auto idOf = [&](const char* step) {
    XmlDocument doc;
    EXPECT_EQ(doc.LoadKept(path), S_OK) << step;
    const XmlNode root = doc.DocumentElement(u"ProductID");
    return root ? ToUtf8(TextOf(root.Attribute(u"ID"))) : std::string("<empty>");
  };
  auto setTime = [&](const timespec& mtime) {
    // The first timespec is the access time, kept as it was, and the second is the modification
    // time.
    const timespec times[2] = {first.st_atim, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
  };
  EXPECT_EQ(idOf("first"), "one");

  // "two" has the same length as "one", so once the time is set back, size, time, device and inode
  // all match and the kept tree is returned.
  Write("events.xml", "<ProductID ID=\"two\"/>");  // same size, time set back
  setTime(first.st_mtim);
  EXPECT_EQ(idOf("same size and time"), "one");
  // A modification time one second later breaks SameFile, so the file is read again.
  setTime({first.st_mtim.tv_sec + 1, first.st_mtim.tv_nsec});
  EXPECT_EQ(idOf("time moved"), "two");

  // This text is longer, while its time equals the previous step's, so only the size differs from
  // the kept entry.
  Write("events.xml", "<ProductID ID=\"three\" />");  // longer, time set back
  setTime({first.st_mtim.tv_sec + 1, first.st_mtim.tv_nsec});
  EXPECT_EQ(idOf("size changed"), "three");

  // Another file of the same size and time renamed over it.
  Write("next.xml", "<ProductID ID=\"four\"  />");
  const std::string next = (dir_ / "next.xml").string();
  // "four" with two spaces is as long as the previous text, and gets the same time; rename gives
  // the path a new inode, and only that differs.
  const timespec times[2] = {first.st_atim, {first.st_mtim.tv_sec + 1, first.st_mtim.tv_nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
  ASSERT_EQ(rename(next.c_str(), host.c_str()), 0);
  EXPECT_EQ(idOf("replaced"), "four");

  // After unlink, stat fails, so LoadKept falls back to Load, which reports the missing file with
  // S_FALSE.
  ASSERT_EQ(unlink(host.c_str()), 0);
  XmlDocument gone;
  EXPECT_EQ(gone.LoadKept(path), S_FALSE);
  EXPECT_FALSE(gone.DocumentElement());
}

TEST_F(XmlFiles, ProgramStylePathsMapBelowTheRoot) {
  const std::string root = dir_.string();
  // The test expects HostPath to map the drive-letter path below the directory given in PLAT_ROOT.
  ASSERT_EQ(setenv("PLAT_ROOT", root.c_str(), 1), 0);
  Write("Program Files/Tesk/TeskEvnts.xml", "<ProductID ID=\"p\"/>");
  XmlDocument doc;
  EXPECT_EQ(doc.Load(u"C:\\Program Files\\Tesk\\TeskEvnts.xml"), S_OK) << doc.LoadError();
  EXPECT_TRUE(doc.DocumentElement(u"ProductID"));
  // Reached even when the EXPECTs above fail, so the variable does not leak into later tests.
  unsetenv("PLAT_ROOT");
}

TEST_F(XmlFiles, DeepNestingDoesNotExhaustTheStack) {
  // 200000 levels are walked by NextInSubtree in CheckWellFormed and ElementText without
  // recursion.
  constexpr int kDepth = 200000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "<a>";
  text += "x";
  for (int i = 0; i < kDepth; ++i) text += "</a>";
  XmlDocument doc;
  ASSERT_EQ(doc.Load(Write("deep.xml", text)), S_OK) << doc.LoadError();
  // The root's text is the single "x" collected from the innermost element.
  EXPECT_EQ(TextOf(doc.DocumentElement()), u"x");
}

}  // namespace
