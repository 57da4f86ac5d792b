#pragma once

#include <string>

namespace plimo {

/// Overwrites every byte the string owns, its spare capacity included, in a way the compiler
/// may not drop, and leaves it empty. For passwords and X cookies once they are no longer needed.
void WipeString(std::string& s);

/// Wipes the string it watches when the scope ends, on every way out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { WipeString(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

}  // namespace plimo
