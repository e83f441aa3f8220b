// Does nothing, like the empty program, but includes <iostream>: beside it, the cost of the
// static initialisation of the standard streams and their locale in an executable linked the
// same way.
#include <iostream>

int main() { return 0; }
