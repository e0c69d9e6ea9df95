// The header compiles on its own.
#include "zorvcacheclient/report_record.h"
