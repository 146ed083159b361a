// Samples of every figure, keyed by name, and what the report makes of them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bench {

struct Results {
  std::map<std::string, std::vector<double>> samples;
  std::vector<std::pair<std::string, long>> sizes;  // label, bytes
  std::vector<std::string> notes;                     // failures seen during the run
  std::string machine, date, command, settings;
  int rounds = 0;
  int multi = 16;

  void Add(const std::string& key, double v) { samples[key].push_back(v); }
  bool Has(const std::string& key) const;
  double Med(const std::string& key) const;  // -1 when absent
  double Pct(const std::string& key, double p) const;
};

// Writes RESULTS.md, the chart data and the gnuplot script into out_dir and
// returns the tables as text for the terminal. notes_md (may be empty) is
// hand-written analysis appended to RESULTS.md.
std::string WriteReport(const Results& r, const std::string& out_dir,
                        const std::string& notes_md);

}  // namespace bench
