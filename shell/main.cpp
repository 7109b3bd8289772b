#include "shell/entry.h"

int main(int argc, char** argv) { return quorvel::shell::run_program(argc, argv); }
