/*
 * Hands the command line to publishMain and returns its exit status.
 */
#include "publish/cli.h"

int main(int argc, char** argv) { return lumbrel::publishMain(argc, argv); }
