// The layer check's own test: a forbidden header reached only through another header.
#include "beispiel.h"
