#include "supervisor/service.h"
