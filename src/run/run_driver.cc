#include "run/run_driver.h"

namespace tarnsift::run {

int RunProgram(int, char**) { return kExitDone; }

}  // namespace tarnsift::run
