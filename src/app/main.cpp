// Pelivo's entry point. The program takes no arguments.
#include "app/program.h"

int main(int argc, char** argv) {
    pelivo::app::program_main(argc, argv);
}
