// The header compiles on its own.
#include "zorvcacheclient/zorvcacheclient.h"
