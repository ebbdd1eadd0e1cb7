// Small types the readers, the host and the VM information service share.
#pragma once

#include <cstdint>

// The host's job id.
typedef long long KYJobID;

// Kind of virtualization instance the job's data comes from. The values are
// plain numbers decided by the product (e.g. 100, 101, 102, 301, 402, 403,
// 601, 1501); code compares them as numbers.
enum VirtualServerInstanceType : int32_t {};

// How a VM is mounted: 1 or 3 = for file access (file-level), any other
// value = full mount.
enum MountType : int32_t {};
