/*
 * Pins down how a working name is built from an index and a local time, how it turns into a final
 * name, and which names and extensions count as working ones. Most tests walk a table of cases and
 * add the case to the failure message, so that a failing row can be told from the others. The last
 * test ties the refusal of an extension to the longest final name it would make.
 */
#include "tickets/file_names.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace drennik {
namespace {

TEST(WorkingFileName, IsIndexUnderscoreFourteenDigitsAndVrk) {
  const LocalDateTime when{2024, 3, 5, 14, 7, 9};
  EXPECT_EQ(workingFileName(3, when), "3_20240305140709.vrk");
  EXPECT_EQ(workingFileName(12, when), "12_20240305140709.vrk");
  // A year below 1000 is padded to four digits, so 999 gives 0999; the index is never padded.
  EXPECT_EQ(workingFileName(32767, LocalDateTime{999, 1, 2, 0, 0, 0}), "32767_09990102000000.vrk");
  // Second 60 is written as it stands and does not roll over into the next year.
  EXPECT_EQ(workingFileName(1, LocalDateTime{2024, 12, 31, 23, 59, 60}), "1_20241231235960.vrk");
}

TEST(FinalFileName, ReplacesTheLastExtensionVerbatim) {
  const struct {
    const char* working;
    const char* extension;
    const char* expected;
  } cases[] = {
      {"3_20240305140709.vrk", ".dat", "3_20240305140709.dat"},
      {"3_20240305140709.vrk", "dat", "3_20240305140709dat"},
      {"3_20240305140709.vrk", "", "3_20240305140709"},
      {"3_20240305140709.VRK", ".DAT", "3_20240305140709.DAT"},
      {"a.b.vrk", ".dat", "a.b.dat"},
  };
  // The old dot goes with the old extension, so "dat" joins the digits without one; of "a.b.vrk"
  // only the last part is replaced.
  for (const auto& c : cases) {
    EXPECT_EQ(finalFileName(c.working, c.extension), c.expected) << c.working << " " << c.extension;
  }
}

TEST(IsWorkingFile, TestsTheLowerCasedLastExtension) {
  const struct {
    const char* name;
    bool working;
  } cases[] = {
      {"3_20240305140709.vrk", true},
      {"3_20240305140709.VRK", true},
      {"x.vRk", true},
      {".vrk", true},
      {"a.vrk.tmp", false},
      {"vrk", false},
      {"3_20240305140709.dat", false},
      {"x.vrkk", false},
      {"x.", false},
      {"x.rk", false},
  };
  // Only what follows the last dot counts, and a dot is required: ".vrk" passes with nothing
  // before it, "vrk" does not.
  for (const auto& c : cases) EXPECT_EQ(isWorkingFile(c.name), c.working) << c.name;
}

TEST(LinkOfWorkingFile, IsTheLeadingIndexOfAWorkingName) {
  const struct {
    const char* name;
    std::int32_t link;
  } cases[] = {
      {"3_20240305140709.vrk", 3},     {"32767_20240305140709.VRK", 32767},
      {"32768_20240305140709.vrk", 0}, {"3_20240305140709.dat", 0},
      {"_20240305140709.vrk", 0},      {"3x_1.vrk", 0},
      {"99999999999_1.vrk", 0},        {"3.vrk", 0},
  };
  // 0 means no link: 32768 is one past the highest index accepted here, "3x" is not all digits,
  // and "3.vrk" lacks the underscore.
  for (const auto& c : cases) EXPECT_EQ(linkOfWorkingFile(c.name), c.link) << c.name;
}

TEST(KeepsWorkingExtension, HoldsWhereFinalNamesWouldStillBeWorkingFiles) {
  const struct {
    const char* extension;
    bool kept;
  } cases[] = {
      {".vrk", true},     {"vrk", false},  {".VRK", true},  {"vRk", false},   {"..vrk", true},
      {".old.vrk", true}, {".dat", false}, {"", false},     {".vrk2", false}, {".vrk.dat", false},
      {"xvrk", false},    {"dat", false},  {"a.VRK", true},
  };
  // The dot decides: "vrk" would give 3_20240305140709vrk, which has no extension, while
  // ".old.vrk" still ends in a working one.
  for (const auto& c : cases) EXPECT_EQ(keepsWorkingExtension(c.extension), c.kept) << c.extension;
}

TEST(RefuseExtension, RefusesWorkingAndOverlongFinalNamesOnly) {
  // The longest working name, 32767_yyyymmddhhnnss.vrk, keeps 20 bytes
  // before its dot.
  const struct {
    std::string extension;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"vrk", nullptr},
      {".dat", nullptr},
      {"." + std::string(234, 'x'), nullptr},
      {"." + std::string(235, 'x'),
       "its 236 bytes make final names of up to 256 bytes, past the 255"},
      {".VRK", "keep the working extension vrk"},
  };
  for (const auto& c : cases) {
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(refuseExtension(c.extension)) << c.extension;
      continue;
    }
    // Caught by hand because the message is checked too; an exception of another type escapes this
    // catch and fails the test.
    try {
      refuseExtension(c.extension);
      ADD_FAILURE() << c.extension << " is accepted";
    } catch (const std::invalid_argument& refusal) {
      EXPECT_NE(std::string(refusal.what()).find(c.refusal), std::string::npos) << refusal.what();
    }
  }
  // The dot and 234 letters are 235 bytes, which with the 20 before them make exactly 255.
  EXPECT_EQ(longestFinalName("." + std::string(234, 'x')), kLongestFileName);
}

}  // namespace
}  // namespace drennik
