/*
 * Checks how Win32ProcessInfo splits a command line and the path of an executable, reads the usage
 * of its own process, and claims a single instance per program folder. The text cases come from a
 * table. The claim cases build several objects in one process with made-up paths, so a claim has
 * to be refused between objects too, not just between processes. A claim lasts as long as the
 * object that holds it.
 */
#include "platform/win32/win32_process_info.h"

#include <gtest/gtest.h>

#include <string>

namespace drennik::win32 {
namespace {

struct ArgumentsCase {
  const char* name;
  std::wstring commandLine;
  std::wstring arguments;
};

void PrintTo(const ArgumentsCase& c, std::ostream* out) { *out << c.name; }

class ArgumentsText : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(ArgumentsText, IsEverythingAfterTheProgramNameAndItsBlank) {
  EXPECT_EQ(argumentsText(GetParam().commandLine), GetParam().arguments);
}

// One separator after the program name is dropped and the rest is kept as it is: three blanks
// before --install leave two, and four blanks alone leave three. With a closing quote and no
// blank, nothing is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentsText,
    testing::Values(
        ArgumentsCase{"service_start", L"\"C:\\Program Files\\drennik\\drennik.exe\"", L""},
        ArgumentsCase{"bare_name", L"drennik.exe", L""},
        ArgumentsCase{"one_option", L"drennik.exe --install", L"--install"},
        ArgumentsCase{"quoted_name", L"\"C:\\a b\\drennik.exe\" --Debug", L"--Debug"},
        ArgumentsCase{"blanks_kept", L"drennik.exe   --install  ", L"  --install  "},
        ArgumentsCase{"blanks_only", L"drennik.exe    ", L"   "},
        ArgumentsCase{"tab_separator", L"drennik.exe\t--debug", L"--debug"},
        ArgumentsCase{"two_options", L"drennik.exe --install --debug", L"--install --debug"},
        ArgumentsCase{"quote_then_option", L"\"drennik.exe\"--debug", L"--debug"},
        ArgumentsCase{"non_ascii", L"drennik.exe --\u00e9", L"--\u00e9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Win32ProcessInfo, FolderAndNameOfTheExecutable) {
  const Win32ProcessInfo inFolder("C:\\Tarvesk\\Dr\xc3\xa9nnik\\drennik.exe", L"drennik.exe");
  EXPECT_EQ(inFolder.programFolder(), "C:\\Tarvesk\\Dr\xc3\xa9nnik");
  EXPECT_EQ(inFolder.exeName(), "drennik.exe");
  EXPECT_EQ(inFolder.pathSeparator(), '\\');
  // "C:" alone would name the current folder of drive C.
  EXPECT_EQ(Win32ProcessInfo("C:\\drennik.exe", L"x").programFolder(), "C:\\");
  EXPECT_EQ(Win32ProcessInfo("\\\\server\\share\\drennik.exe", L"x").programFolder(),
            "\\\\server\\share");
}

TEST(Win32ProcessInfo, CurrentExecutableIsThisTestProgram) {
  const std::string path = Win32ProcessInfo::currentExecutable();
  // "platform_tests.exe" has 18 characters, so this compares the end of the path; a path shorter
  // than that would make substr throw.
  EXPECT_EQ(path.substr(path.size() - 18), "platform_tests.exe");
  EXPECT_EQ(path[1], ':');
}

// Wine counts no handles (GetProcessHandleCount gives 0): the count is not
// checked here.
TEST(Win32ProcessInfo, UsageCountsTheMemoryAndTimeUsed) {
  const Win32ProcessInfo process(Win32ProcessInfo::currentExecutable(), L"test");
  const ProcessUsage before = process.usage();
  ASSERT_TRUE(before.known);
  EXPECT_GT(before.residentBytes, std::uint64_t{1} << 20);
  EXPECT_GE(before.cpuSeconds, 0.0);
}

TEST(Win32ProcessInfo, OneClaimPerFolderWhateverItsLetterCase) {
  // The two paths differ in the case of ASCII letters and of the accented one, and in the
  // program's name. The mutex name is built from the folder, so neither may matter.
  Win32ProcessInfo first("C:\\drennik-claim-test\\Dr\xc3\xa9nnik\\drennik.exe", L"x");
  Win32ProcessInfo sameFolder("c:\\DRENNIK-CLAIM-TEST\\DR\xc3\x89NNIK\\other.exe", L"x");
  Win32ProcessInfo otherFolder("C:\\drennik-claim-test\\second\\drennik.exe", L"x");
  EXPECT_EQ(instanceMutexName(first.programFolder()),
            instanceMutexName(sameFolder.programFolder()));
  ASSERT_TRUE(first.claimSingleInstance());
  EXPECT_TRUE(first.claimSingleInstance()) << "a claim already held holds";
  EXPECT_FALSE(sameFolder.claimSingleInstance());
  EXPECT_TRUE(otherFolder.claimSingleInstance());
}

TEST(Win32ProcessInfo, ClaimIsFreeAgainOnceItsHolderIsGone) {
  {
    // The inner scope destroys the holder, which must release the claim before the next object
    // asks for it.
    Win32ProcessInfo holder("C:\\drennik-claim-test\\again\\drennik.exe", L"x");
    ASSERT_TRUE(holder.claimSingleInstance());
  }
  Win32ProcessInfo next("C:\\drennik-claim-test\\again\\drennik.exe", L"x");
  EXPECT_TRUE(next.claimSingleInstance());
}

}  // namespace
}  // namespace drennik::win32
