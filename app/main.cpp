#include "app/roles.h"

int main(int argc, char** argv) { return quorvel::app::run_program(argc, argv); }
