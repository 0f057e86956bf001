// BVEXPORT: writes every message of an area as an mbox or as JSON lines.
//
//   bvexport <area> [--type native|msg] [--format mbox|jsonl] [--charset NAME] [--output FILE]
#include <cstdio>

#include "run_bvexport.h"

int main(int argc, char** argv) { return brevel::bvexport::RunBvexport(argc, argv, stdout, stderr); }
