// On the codec's include path only. Every Asio header includes this one first, so a codec file
// that pulls in Asio, directly or through another header, fails to compile: the frame codec is
// plain functions over bytes, and I/O belongs to tuya_client.
#error "tuya_codec does no I/O: include no Asio header here"
