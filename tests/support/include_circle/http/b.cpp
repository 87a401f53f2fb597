#include "http/b.h"
#include "http/a.h"
