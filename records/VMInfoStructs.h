// All records of the VM information service's vocabulary: the VM description
// records (VMDescription.h) and the snapshot, mount and credential records
// (MountRecords.h). Include this one header.
#pragma once

#include "records/MountRecords.h"
#include "records/VMDescription.h"
