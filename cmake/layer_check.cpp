// The program that each layer check links: all of one layer library and
// the layers below it, so that a reference to any other layer fails there.
int main() { return 0; }
