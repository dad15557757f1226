// The metrics as Prometheus reads them: the exposition of a snapshot with
// awkward label values goes through the real parser (python3 with
// prometheus_client), which must take every line and give the values back.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fakes/fake_platform.h"
#include "reporting/status_report.h"
#include "support/temp_folder.h"

namespace drennik {
namespace {

#ifndef _WIN32
// The parser's listing of `exposition`, one sample a line; "" when it
// refused the text (its reason then goes to the test's output).
std::string parsed(const std::string& exposition, int& status) {
  const support::TempFolder folder;
  folder.write("metrics.txt", exposition);
  const std::string command = DRENNIK_PYTHON3 " " DRENNIK_SOURCE_DIR
                                              "/tests/reporting/check_metrics.py " +
                              folder.str() + "/metrics.txt";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string listing;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    listing.append(buffer, n);
  status = ::pclose(pipe);
  return listing;
}
#endif

TEST(MetricsParse, TheRealParserTakesEveryLineAndGivesTheLabelsBack) {
#ifdef _WIN32
  GTEST_SKIP() << "the parser runs on the Linux side";
#else
  if (std::system(DRENNIK_PYTHON3 " -c 'import prometheus_client' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-prometheus-client is not installed (tools/install-deps)";
  }
  StatusSnapshot snapshot;
  snapshot.mode = "service";
  snapshot.running = true;
  snapshot.now = 1709647700;
  snapshot.started = 1709647629;
  snapshot.freeSpace = 1000;
  snapshot.unfinalised = {{"data/1_20240305140709.vrk", 1709647640}};
  snapshot.lastRotationMilliseconds = 35;
  snapshot.openFileLimit = 4096;
  LinkSnapshot odd;
  odd.index = 1;
  odd.peer = "pbx \"one\"\\\nz\xFCrich\xC3\xA9:1201";  // a quote, a backslash, a line feed, Latin-1
  odd.paused = PauseReason::kDiskFull;
  odd.errors = 3;
  LinkSnapshot plain;
  plain.index = 2;
  plain.peer = "10.0.0.2:1201";
  plain.up = true;
  plain.records = 12;
  snapshot.links = {odd, plain};
  const ProcessUsage usage{40, 12345678, 1.5, true};

  int status = -1;
  const std::string listing = parsed(metricsText(snapshot, usage), status);
  ASSERT_EQ(status, 0) << listing;
  const std::string oddLabels = R"({"link": "1", "peer": "pbx \"one\"\\\nz\\xFCrich\u00e9:1201"})";
  for (const std::string& line : {
           "drennik_link_errors_total\t" + oddLabels + "\t3.0\n",
           "drennik_link_reading_paused\t" + oddLabels + "\t1.0\n",
           std::string("drennik_link_records_total\t{\"link\": \"2\", \"peer\": "
                       "\"10.0.0.2:1201\"}\t12.0\n"),
           std::string(
               "drennik_build_info\t{\"mode\": \"service\", \"version\": \"3.0.1\"}\t1.0\n"),
           std::string("process_cpu_seconds_total\t{}\t1.5\n"),
           std::string("process_max_fds\t{}\t4096.0\n"),
           std::string("drennik_unfinalised_oldest_age_seconds\t{}\t60.0\n"),
           std::string("drennik_last_rotation_duration_seconds\t{}\t0.035\n"),
       }) {
    EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
  }
#endif
}

}  // namespace
}  // namespace drennik
