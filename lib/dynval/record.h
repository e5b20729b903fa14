// Record descriptions for dynamic values: the shared mechanism of lib/record, under the names
// this package has always used. Fields tagged `dynval:"name"` take part in conversions (native.h).
#pragma once

#include "lib/record/record.h"

namespace zvk::dynval {

using record::Field;
using record::ForEachField;
using record::LookupTag;
using record::NativeTypeName;
using record::Record;
using record::RecordField;

}  // namespace zvk::dynval
