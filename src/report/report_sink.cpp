/*
 * Passes a report's bytes on to the program's output buffer.
 */
#include "report/report_sink.h"

#include "io/output_buffer.h"

void OutputBufferSink::writeBytes(const char *data, std::size_t length) { outputBytes(data, length); }
