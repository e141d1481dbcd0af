// process_entry: the program's entry point. Everything happens in core_main, which returns
// only after a start-up failure.
#include "app/startup.h"

int main(int argc, char** argv) { return tandrel::core_main(argc, argv); }
