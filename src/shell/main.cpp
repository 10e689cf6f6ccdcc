/*
 * The program's entry point: the command line is not handed on to paperwick::run.
 */
#include "app.h"

int main() { paperwick::run(); }
