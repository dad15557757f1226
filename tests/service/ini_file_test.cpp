/*
 * Tries the INI reader on real files: text or raw bytes go into a temporary folder, are loaded
 * through the native file system, and are then queried as keys, values, sections and ignored
 * lines. A load answers 1 or 0, and after a 0 loadFailure holds the reason. One sample is saved in
 * several encodings and line ends and must give the same keys on the same lines. The UTF-16
 * conversion is also called directly, without a file, for characters the sample does not hold.
 */
#include "service/ini_file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_platform.h"

namespace drennik {
namespace {

using support::TempFolder;

// Joins name and value so that one comparison covers both, and the order too. Line numbers are
// dropped; tests that need them build pairs instead.
std::vector<std::string> names(const std::vector<IniKey>& keys) {
  std::vector<std::string> result;
  for (const IniKey& key : keys) result.push_back(key.name + "=" + key.value);
  return result;
}

class IniDialect : public testing::Test {
 protected:
  void load(const std::string& content) {
    folder.write("test.ini", content);
    ini.setPath((folder.path() / "test.ini").string());
    // A failed ASSERT leaves only this helper, so the calling test still runs on, against an
    // object that did not load.
    ASSERT_EQ(ini.load(), 1);
  }

  TempFolder folder;
  std::unique_ptr<FileSystem> files = support::nativeFileSystem();
  // Built from *files, so it must stay declared after it: members are initialised in the order of
  // declaration.
  IniFile ini{*files};
};

TEST_F(IniDialect, ReadsSectionsKeysAndValues) {
  // The first three bytes are the UTF-8 byte order mark. Left in the text, they would become part
  // of the first key's name and the lookup of "stray" below would fail.
  load(
      "\xEF\xBB\xBF"
      "stray=before any section\r\n"
      "[TCP Service]\r\n"
      "; a comment\r\n"
      "  # another = comment\r\n"
      "\textension = .txt \r\n"
      "1=127.0.0.1:1201\n"
      "a line without equals\n"
      "FILE_INTERVAL=60\n"
      "file_interval=90\n"
      "empty=\n"
      "path = a=b\n"
      " [ commands ] trailing text\n"
      "TEST_REQ = 0008\"TEST_REQ\"\n"
      "[tcp service]\n"
      "2=host.example\n"
      "[Other]\n"
      "x=1");

  // The two headers differ only in case, so their keys form one list, in file order. A repeated
  // key is listed both times, and "path = a=b" is split at its first equals sign.
  EXPECT_EQ(names(ini.keys("TCP Service")),
            (std::vector<std::string>{"extension=.txt", "1=127.0.0.1:1201", "FILE_INTERVAL=60",
                                      "file_interval=90", "empty=", "path=a=b", "2=host.example"}));
  EXPECT_EQ(ini.value("tcp SERVICE", "File_Interval", "120"), "60");  // the first wins
  // A key that is present but empty gives "", not the default; the default is for a key or section
  // that is absent.
  EXPECT_EQ(ini.value("TCP Service", "empty", "dflt"), "");
  EXPECT_EQ(ini.value("TCP Service", "missing", "dflt"), "dflt");
  // This comment line holds an equals sign, so it would show up as a key if the # were not
  // recognised after leading blanks.
  EXPECT_EQ(ini.value("TCP Service", "# another", "dflt"), "dflt");
  // The header was " [ commands ] trailing text": blanks inside the brackets and the text after
  // them are not part of the name. The quotes stay in the value.
  EXPECT_EQ(ini.value("Commands", "test_req", ""), "0008\"TEST_REQ\"");
  EXPECT_EQ(ini.value("Other", "x", ""), "1");
  // Keys above the first header belong to a section with the empty name.
  EXPECT_EQ(ini.value("", "stray", ""), "before any section");
  EXPECT_TRUE(ini.keys("Missing").empty());
  EXPECT_EQ(ini.value("Missing", "x", "dflt"), "dflt");
}

TEST_F(IniDialect, EmptyFileIsFoundAndHoldsNothing) {
  load("");
  EXPECT_TRUE(ini.keys("TCP Service").empty());
}

TEST_F(IniDialect, LoadingAgainForgetsTheOldContent) {
  load("[a]\nx=1\n");
  load("[b]\ny=2\n");
  EXPECT_TRUE(ini.keys("a").empty());
  EXPECT_EQ(ini.value("b", "y", ""), "2");
}

TEST(IniFile, APathThatNamesNothingIsNotFoundAndOneThatCannotBeReadSaysWhy) {
  TempFolder folder;
  const auto files = support::nativeFileSystem();
  IniFile ini(*files);
  EXPECT_EQ(ini.load(), 0);  // no path set
  EXPECT_EQ(ini.loadFailure(), "INI file not found: ");
  const std::string absent = (folder.path() / "absent.ini").string();
  // A missing file and a missing folder on the way to it give the same answer.
  for (const std::string& path : {absent, (folder.path() / "absent" / "x.ini").string()}) {
    ini.setPath(path);
    EXPECT_EQ(ini.load(), 0);
    EXPECT_EQ(ini.loadFailure(), "INI file not found: " + path);
  }
  // A folder exists: the reason is the system's, whatever the platform.
  ini.setPath(folder.str());
  EXPECT_EQ(ini.load(), 0);
  const std::string prefix = "INI file cannot be read: " + folder.str() + ": ";
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the prefix. The size check then demands some reason after it without fixing its wording.
  EXPECT_EQ(ini.loadFailure().rfind(prefix, 0), 0U) << ini.loadFailure();
  EXPECT_GT(ini.loadFailure().size(), prefix.size());
  EXPECT_EQ(ini.path(), folder.str());

  folder.write("good.ini", "[a]\nx=1\n");
  ini.setPath((folder.path() / "good.ini").string());
  EXPECT_EQ(ini.load(), 1);
  // The same object failed just before, so a successful load has to clear the old reason.
  EXPECT_EQ(ini.loadFailure(), "");
}

TEST_F(IniDialect, ListsEveryKeyOfALargeSectionInOrder) {
  std::string content = "[TCP Service]\n";
  for (int index = 1; index <= 32767; ++index) {
    content += std::to_string(index) + "=10.0." + std::to_string(index / 256) + "." +
               std::to_string(index % 256) + "\n";
  }
  load(content);
  const std::vector<IniKey> keys = ini.keys("TCP Service");
  ASSERT_EQ(keys.size(), 32767U);
  EXPECT_EQ(keys.front().name, "1");
  EXPECT_EQ(keys.back().name, "32767");
  // 32767 / 256 is 127 with remainder 255, which gives the last two parts of the address.
  EXPECT_EQ(ini.value("TCP Service", "32767", ""), "10.0.127.255");
}

TEST_F(IniDialect, KnowsTheLinesOfKeysSectionsAndIgnoredLines) {
  load(
      "stray=1\r\n"
      "[TCP Service]\r\n"
      "; comment\n"
      "1 192.0.2.1\n"
      "1=192.0.2.1\n"
      "[ tcp service ]\n"
      "file_interval=30\n"
      "[TCP Services]\n");
  std::vector<std::pair<std::string, int>> keys;
  for (const IniKey& key : ini.keys("TCP Service")) keys.emplace_back(key.name, key.line);
  // Comments, headers and ignored lines count as lines too, which puts the two keys at 5 and 7.
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, int>>{{"1", 5}, {"file_interval", 7}}));
  std::vector<std::pair<std::string, int>> sections;
  for (const IniLine& section : ini.sections()) sections.emplace_back(section.text, section.line);
  // A section given twice is listed once, at its first header.
  EXPECT_EQ(sections, (std::vector<std::pair<std::string, int>>{
                          {"", 1}, {"TCP Service", 2}, {"TCP Services", 8}}));
  ASSERT_EQ(ini.ignoredLines().size(), 1U);
  EXPECT_EQ(ini.ignoredLines()[0].text, "1 192.0.2.1");
  EXPECT_EQ(ini.ignoredLines()[0].line, 4);
}

// The same INI in each encoding and line end Notepad may save it with.
struct EncodingCase {
  const char* name;
  std::string bytes;
};

// GoogleTest picks this up to print a failing case by name rather than as a dump of its bytes.
void PrintTo(const EncodingCase& c, std::ostream* out) { *out << c.name; }

// "[TCP Service]", "1=pbx-é:1201", "; ü", "extension=.dat" (é and ü in
// UTF-8), lines ended as `end` says.
std::string sampleText(const std::string& end) {
  return "[TCP Service]" + end + "1=pbx-\xC3\xA9:1201" + end + "; \xC3\xBC" + end +
         "extension=.dat" + end;
}

// UTF-16 of the sample, which holds only code points below U+0100.
std::string utf16(const std::string& end, bool bigEndian) {
  std::string units = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  const std::string text = sampleText(end);
  for (std::size_t at = 0; at < text.size(); ++at) {
    auto code = static_cast<unsigned char>(text[at]);
    // Undoes two-byte UTF-8 for the lead byte C3 only: for é, A9 & 3F is 29, and C0 + 29 gives E9.
    // The ++at skips the second byte; a sample with another lead byte would come out wrong.
    if (code == 0xC3) code = static_cast<unsigned char>(0xC0 + (text[++at] & 0x3F));
    units += bigEndian ? std::string{'\0', static_cast<char>(code)}
                       : std::string{static_cast<char>(code), '\0'};
  }
  return units;
}

class IniEncoding : public IniDialect, public testing::WithParamInterface<EncodingCase> {};

TEST_P(IniEncoding, GivesTheSameKeysOnTheSameLines) {
  load(GetParam().bytes);
  std::vector<std::pair<std::string, int>> keys;
  for (const IniKey& key : ini.keys("TCP Service"))
    keys.emplace_back(key.name + "=" + key.value, key.line);
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, int>>{{"1=pbx-\xC3\xA9:1201", 2},
                                                            {"extension=.dat", 4}}));
  EXPECT_TRUE(ini.ignoredLines().empty());
}

INSTANTIATE_TEST_SUITE_P(NotepadSaves, IniEncoding,
                         testing::Values(EncodingCase{"Utf8Lf", sampleText("\n")},
                                         EncodingCase{"Utf8BomCrLf",
                                                      "\xEF\xBB\xBF" + sampleText("\r\n")},
                                         EncodingCase{"Utf8CrOnly", sampleText("\r")},
                                         EncodingCase{"Utf16LeCrLf", utf16("\r\n", false)},
                                         EncodingCase{"Utf16BeCrLf", utf16("\r\n", true)},
                                         EncodingCase{"Utf16LeCrOnly", utf16("\r", false)},
                                         EncodingCase{"Utf16BeLf", utf16("\n", true)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IniDialect, CrLfIsOneLineEndAndLfCrIsTwo) {
  load("a=1\r\nb=2\n\rc=3\r\r\nd=4");
  std::vector<std::pair<std::string, int>> keys;
  for (const IniKey& key : ini.keys("")) keys.emplace_back(key.name, key.line);
  EXPECT_EQ(keys,
            (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"c", 4}, {"d", 6}}));
}

TEST(Utf16ToUtf8, ConvertsPairsAndReplacesWhatIsNoCharacter) {
  // Lengths are given because the bytes contain zeros, at which a plain literal would end. The
  // pair D83D DE00 is U+1F600. EF BF BD is U+FFFD, the replacement character; it stands for the
  // lone surrogate alone, so the "a" after one survives.
  const struct {
    const char* name;
    std::string little;  // UTF-16 LE; the BE case is the same bytes swapped
    std::string utf8;
  } cases[] = {
      {"ascii", std::string("a\0=\0", 4), "a="},
      {"two_byte", std::string("\xE9\0", 2), "\xC3\xA9"},
      {"three_byte", std::string("\xAC\x20", 2), "\xE2\x82\xAC"},
      {"surrogate_pair", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {"lone_high_surrogate",
       std::string("\x3D\xD8"
                   "a\0",
                   4),
       "\xEF\xBF\xBD"
       "a"},
      {"lone_low_surrogate", std::string("\x00\xDE", 2), "\xEF\xBF\xBD"},
      {"high_surrogate_last", std::string("\x3D\xD8", 2), "\xEF\xBF\xBD"},
      {"odd_last_byte", std::string("a\0b", 3), "a\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16ToUtf8(c.little, false), c.utf8) << c.name;
    std::string big = c.little;
    // Stops before an odd last byte, which has no partner to swap with.
    for (std::size_t at = 0; at + 1 < big.size(); at += 2) std::swap(big[at], big[at + 1]);
    EXPECT_EQ(utf16ToUtf8(big, true), c.utf8) << c.name;
  }
}

}  // namespace
}  // namespace drennik
