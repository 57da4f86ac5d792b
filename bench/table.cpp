/*
 * Writes table rows to standard output and remarks to standard error, so a redirected table stays
 * free of remarks.
 */
#include "bench/table.h"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>

namespace plimo::bench {

void Row(const std::string& bench, const std::string& what, const std::string& result,
         const std::string& reference, const std::string& ratio, const std::string& goal) {
  fmt::print("| {} | {} | {} | {} | {} | {} |\n", bench, what, result, reference, ratio, goal);
  // Output to a pipe or file is buffered in blocks, so a row would otherwise appear late.
  std::fflush(stdout);
}

void Note(const std::string& text) { std::cerr << "bench: " << text << std::endl; }

std::string RatioText(double value, double reference) {
  // Dividing by a zero reference would print inf or nan.
  if (reference <= 0) return "-";
  return fmt::format("{:.2f}x", value / reference);
}

std::string Mib(long kb) { return fmt::format("{:.2f} MiB", static_cast<double>(kb) / 1024); }

}  // namespace plimo::bench
