// BVFIX: repairs a damaged native area.  Usage: bvfix <area>
#include "run_bvfix.h"

int main(int argc, char** argv) { return brevel::bvfix::RunBvfix(argc, argv); }
