#include "run/usage.h"

namespace tarnsift::run {

std::string_view UsageText() {
  return "Usage: tarnsift [CONFIG] [/NS]\n"
         "       tarnsift --replace [CONFIG] [/NS]\n"
         "       tarnsift --check [CONFIG]\n"
         "       tarnsift --help | --version\n"
         "\n"
         "Copies the input file named in CONFIG (default tarnsift.cfg in the current\n"
         "directory) to the output file, leaving out every line that holds a dump\n"
         "pattern unless the line right after it holds a keep pattern.\n"
         "\n"
         "  /NS        quiet mode: one line in place of the status screen\n"
         "  --replace  the trimmed copy takes the input file's place, with the lines\n"
         "             appended meanwhile; one such run at a time on a file\n"
         "  --check    print the settings as read and any slips in them, then what a\n"
         "             run would give, creating no output file\n"
         "  --help     print this text and exit\n"
         "  --version  print the version and exit\n"
         "\n"
         "Configuration lines (key in columns 1-2, value from column 4, 30 characters):\n"
         "  FI=path    the input file\n"
         "  FO=path    the output file, created or emptied\n"
         "  LD=text    a dump pattern (at most 100)\n"
         "  LK=text    a keep pattern (at most 100)\n"
         "\n"
         "Exit status: 0 done, 1 failure, 2 configuration missing or incomplete,\n"
         "3 stopped early by the A key; 128+N after signal N.\n"
         "The manual: man tarnsift\n";
}

std::string_view VersionText() { return "tarnsift " TARNSIFT_VERSION "\n"; }

std::string_view UsageHint() { return "Try 'tarnsift --help' for more information.\n"; }

std::string_view UnknownOptionText() { return "tarnsift: unknown option "; }

}  // namespace tarnsift::run
