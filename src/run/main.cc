/*
 * Passes the arguments to RunProgram and exits with its status.
 */
#include "run/run_driver.h"

int main(int argc, char** argv) { return tarnsift::run::RunProgram(argc, argv); }
