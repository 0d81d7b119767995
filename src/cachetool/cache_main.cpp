/*
 * Passes the command line to cacheMain and returns its exit status.
 */
#include "cachetool/cli.h"

int main(int argc, char** argv) { return lumbrel::cacheMain(argc, argv); }
