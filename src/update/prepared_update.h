#pragma once
// The verified, downloaded launcher update kept until it is installed,
// replaced or cancelled.
namespace myrelbrook::update {

struct PreparedUpdate {};

}  // namespace myrelbrook::update
