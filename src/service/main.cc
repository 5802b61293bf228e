// veldgate: the gateway service executable.
#include "service/service_host.h"

int main(int argc, char** argv) { return veld::VeldGateMain(argc, argv); }
