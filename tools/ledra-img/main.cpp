// ledra-img: the engine and the partition library over image files.
#include "ledra-img/command.h"

int main(int argc, char** argv) { return ledraimg::Run(argc, argv); }
