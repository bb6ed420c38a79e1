#pragma once
// Crypto++ string sink that appends filter output to a datavect: give it
// the vector at construction or as the parameter "OutputStringPointer".
// It never blocks and does not look at af_; a failed allocation shows at
// the vector's next guarded access.
#include <cryptopp/filters.h>

#include "runtime/datavect.h"

using DataVectSink = CryptoPP::StringSinkTemplate<datavect<unsigned char>>;
