#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace plimo::sentry {

/// How long the server asks us to stop sending events, from its X-Sentry-Rate-Limits header
/// ("60:error;default:key, 2700::organization"): the longest wait among the entries that
/// cover events (no categories, or the "error" category). None when no entry covers them.
std::optional<std::chrono::seconds> EventRateLimit(std::string_view header);

/// The wait a Retry-After header asks for, in its seconds form; none for anything else.
std::optional<std::chrono::seconds> RetryAfter(std::string_view header);

}  // namespace plimo::sentry
