#pragma once

#include <string>

namespace plimo::bench {

/// Prints one Markdown row of the results table on standard output, at once.
void Row(const std::string& bench, const std::string& what, const std::string& result,
         const std::string& reference, const std::string& ratio, const std::string& goal);

/// Prints a remark beside the table, on standard error.
void Note(const std::string& text);

/// "value/reference" as "1.23x"; "-" without a reference.
std::string RatioText(double value, double reference);

/// KiB as "1.23 MiB".
std::string Mib(long kb);

}  // namespace plimo::bench
