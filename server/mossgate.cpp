// Entry point of the state server.
#include "server/main.h"

int main() { return mossgate::mossgateMain(); }
