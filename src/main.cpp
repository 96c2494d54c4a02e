// ledra-service: the service process. It runs both services in the foreground on the
// machine that LEDRA_MACHINE names, until SIGTERM, SIGINT or a stop control.
#include "CServiceProcess.h"

int main() { return serviceProcessMain(); }
