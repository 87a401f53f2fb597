#include "http/b.h"
