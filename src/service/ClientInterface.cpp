#include "ClientInterface.h"
void RegisterClientInterface() {}
