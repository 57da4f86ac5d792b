/*
 * Tells from PathExists alone whether a program is installed; a failed check counts as present.
 */
#include "services/utils/mediapipe.h"

#include "runtime/io.h"

namespace plimo::services {

bool programMayExist(const std::string& path) { return PathExists(path).value_or(true); }

bool IsMediaPipeAvailable() { return programMayExist(std::string(kMediaPipeServerPath)); }

}  // namespace plimo::services
