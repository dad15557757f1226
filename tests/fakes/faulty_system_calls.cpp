#include "fakes/faulty_system_calls.h"

#include <algorithm>
#include <iterator>

namespace drennik::fakes {

std::vector<std::string> FaultySystemCalls::journalOf(const std::string& part) const {
  std::vector<std::string> lines;
  std::copy_if(journal.begin(), journal.end(), std::back_inserter(lines),
               [&](const std::string& line) { return line.find(part) != std::string::npos; });
  return lines;
}

int FaultySystemCalls::injected(const std::string& call, const std::string& path,
                                std::size_t* partial) {
  for (Fault& fault : faults_) {
    if (fault.call != call || path.find(fault.path) == std::string::npos) continue;
    if (fault.after > 0) {
      --fault.after;
      continue;
    }
    if (fault.times == 0) continue;
    if (fault.times > 0) --fault.times;
    if (partial != nullptr) *partial = fault.partial;
    return fault.error;
  }
  return 0;
}

std::string FaultySystemCalls::shown(const std::string& path) const {
  std::string rest = path;
  if (!root.empty() && rest.starts_with(root)) {
    rest = rest.substr(root.size());
    if (rest.starts_with("/") || rest.starts_with("\\")) rest = rest.substr(1);
  }
  // Shown alike on every system.
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return rest;
}

}  // namespace drennik::fakes
