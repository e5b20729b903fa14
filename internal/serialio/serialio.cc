#include "internal/serialio/serialio.h"
