// Built only by the layers_keep_their_insides test, as a source of the
// program's core would be: it must not compile, pdfsig's inner header being
// out of reach of every other layer.
#include "pdfsig/validate.h"
