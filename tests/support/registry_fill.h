#pragma once

#include "services/state/process_registry.h"

namespace plimo::testing {

/// Writes these entries into the registry at once, as if their registrations had fallen due.
inline void Fill(services::ProcessRegistry& registry, const services::ProcessRegistry::Map& m) {
  for (const auto& [name, pid] : m) registry.Set(name, pid);
}

}  // namespace plimo::testing
