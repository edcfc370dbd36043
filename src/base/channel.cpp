/*
 * Defines the closed-channel error once, for every instantiation of the Channel template.
 */
#include "base/channel.h"

namespace qov::base {

const Error kErrChannelClosed = Error::New("channel closed");

}  // namespace qov::base
