/*
 * Hands the command line to fenu::run; main then returns 0.
 */
#include "main/startup.hpp"

int main(int argc, char** argv) { fenu::run(argc, argv); }
