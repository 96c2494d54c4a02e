// The "RWblock I/O Manager": an I/O channel over an engine block device with a one-block
// write-back cache. The device is named through the channel's option text
// ("rw_block=0x<address>").
#include <cstring>

#include "ext2fs.h"

namespace {

// Serves block reads and writes on a device through a channel that keeps one block in memory for
// single-block requests. rw_open only builds the channel; reads, writes, flushes and block size
// changes fail until the rw_block option attaches a device. Each read or write first calls
// write_back, so at most one block is ever waiting to be written. A one-block write stays in
// memory until a different request, rw_flush or the last rw_close pushes it out. Blocks smaller
// than a sector bypass the cache and go through sector_transfer.
errcode_t rw_open(const char* name, int flags, io_channel* channel);
errcode_t rw_close(io_channel channel);
errcode_t rw_set_blksize(io_channel channel, int blksize);
errcode_t rw_read_blk(io_channel channel, u64 block, int count, void* data);
errcode_t rw_write_blk(io_channel channel, u64 block, int count, const void* data);
errcode_t rw_flush(io_channel channel);
errcode_t rw_set_option(io_channel channel, const char* option, const char* arg);

// Filled by position, so the order must follow the members of struct_io_manager; a nullptr slot is
// an operation this manager does not offer.
struct_io_manager g_Manager = {
    EXT2_ET_MAGIC_IO_MANAGER, "RWblock I/O Manager", rw_open, rw_close, rw_set_blksize,
    rw_read_blk, rw_write_blk, rw_flush, nullptr, rw_set_option, nullptr, {},
};

errcode_t rw_open(const char*, int, io_channel* channel) {
    io_channel io = nullptr;
    if (ext2fs_get_memzero(sizeof(*io), &io) != 0) return EXT2_ET_NO_MEMORY;
    io->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    io->manager = &g_Manager;
    io->block_size = 1024;
    io->refcount = 1;
    io->sector_size = 512;
    // No block is cached yet; dirty is already 0 from the zeroed allocation.
    io->cached_block = -1;
    if (ext2fs_get_mem(1024, &io->cache) != 0) {
        ext2fs_free_mem(&io);
        return EXT2_ET_NO_MEMORY;
    }
    *channel = io;
    return 0;
}

u32 device_read(io_channel io, u64 offset, void* data, u64 length) {
    // The device takes a 32-bit length, so a longer request is refused instead of being cut short
    // by the cast.
    if (length > 0xFFFFFFFFull) return EXT2_ET_INVALID_ARGUMENT;
    return io->device->Read(&offset, data, static_cast<u32>(length), 0);
}

u32 device_write(io_channel io, u64 offset, const void* data, u64 length) {
    if (length > 0xFFFFFFFFull) return EXT2_ET_INVALID_ARGUMENT;
    return io->device->Write(&offset, data, static_cast<u32>(length), 0);
}

// Writes the dirty cached block out unless the request is that very block alone.
errcode_t write_back(io_channel io, u64 block, int count) {
    if (io->dirty == 0) return 0;
    if (count == 1 && static_cast<i64>(block) == io->cached_block) return 0;
    u64 size = static_cast<u32>(io->block_size);
    errcode_t rc = device_write(io, static_cast<u64>(io->cached_block) * size, io->cache, size);
    if (rc != 0) return rc;
    // Forgotten only after a successful write: on failure the block stays dirty and a later
    // request or flush can try again.
    io->dirty = 0;
    io->cached_block = -1;
    return 0;
}

errcode_t rw_close(io_channel io) {
    if (io == nullptr) return 0;
    // Only the last holder flushes and frees. The device object is left alone, since the channel
    // merely borrows it.
    if (--io->refcount >= 1) return 0;
    if (io->device != nullptr) (void)rw_flush(io);
    ext2fs_free_mem(&io->cache);
    io->magic = 0;
    ext2fs_free_mem(&io);
    return 0;
}

errcode_t rw_set_blksize(io_channel io, int blksize) {
    if (io->device == nullptr) return EXT2_ET_INVALID_ARGUMENT;
    if (blksize <= 0) return EXT2_ET_INVALID_ARGUMENT;
    // A count of 0 never matches the cached block, so any dirty data goes out. This must happen
    // under the old size, because the device offset is cached_block times block_size: block 5 lies
    // at 5120 with 1024-byte blocks but at 20480 with 4096.
    errcode_t rc = write_back(io, ~0ull, 0);
    if (rc != 0) return rc;
    // A clean copy survives write_back, but its number and length belong to the old size.
    io->cached_block = -1;
    if (blksize > io->block_size) {
        u8* buffer = nullptr;
        // The new buffer is obtained before the old one is freed, so a failure leaves the channel
        // usable at its old size.
        if (ext2fs_get_mem(static_cast<u32>(blksize), &buffer) != 0) return EXT2_ET_NO_MEMORY;
        ext2fs_free_mem(&io->cache);
        io->cache = buffer;
    }
    io->block_size = blksize;
    return 0;
}

// Byte range of a request.
void request_range(io_channel io, u64 block, int count, u64* offset, u64* length) {
    // A positive count is in blocks, a negative one in bytes. With 1024-byte blocks, block 3 and
    // count 2 give offset 3072 and length 2048, while count -100 gives length 100. Widening before
    // the minus keeps the smallest int from overflowing.
    u64 size = static_cast<u32>(io->block_size);
    *offset = block * size;
    *length = count > 0 ? static_cast<u64>(count) * size : static_cast<u64>(-static_cast<i64>(count));
}

// A request on a device whose sectors are larger than the block: through the covering
// sectors. For a write the sectors are read, patched and written back.
errcode_t sector_transfer(io_channel io, u64 offset, u64 length, void* readData,
                          const void* writeData) {
    u64 sector = static_cast<u32>(io->sector_size);
    // Rounds the start down and the end up to sector bounds. With 4096-byte sectors, 1024 bytes at
    // offset 5120 become the range 4096 to 8192, and the data lies 1024 bytes into the buffer.
    u64 first = offset / sector * sector;
    u64 end = (offset + length + sector - 1) / sector * sector;
    if (end - first > 0x7FFFFFFFull) return EXT2_ET_INVALID_ARGUMENT;
    u8* buffer = nullptr;
    if (ext2fs_get_mem(end - first, &buffer) != 0) return EXT2_ET_NO_MEMORY;
    // Needed for a write too: the bytes around the request belong to neighbouring blocks and are
    // written back along with it.
    errcode_t rc = device_read(io, first, buffer, end - first);
    if (rc == 0) {
        if (readData != nullptr) {
            std::memcpy(readData, buffer + (offset - first), length);
        } else {
            std::memcpy(buffer + (offset - first), writeData, length);
            rc = device_write(io, first, buffer, end - first);
        }
    }
    ext2fs_free_mem(&buffer);
    return rc;
}

errcode_t rw_read_blk(io_channel io, u64 block, int count, void* data) {
    if (io->device == nullptr) return EXT2_ET_INVALID_ARGUMENT;
    if (count == 0) return 0;
    errcode_t rc = write_back(io, block, count);
    if (rc != 0) return rc;
    u64 offset = 0;
    u64 length = 0;
    request_range(io, block, count, &offset, &length);
    u64 size = static_cast<u32>(io->block_size);
    if (io->block_size < io->sector_size) return sector_transfer(io, offset, length, data, nullptr);
    // A hit may be newer than the device's copy, because write_back leaves this very block dirty
    // in the cache.
    if (count == 1 && static_cast<i64>(block) == io->cached_block) {
        std::memcpy(data, io->cache, size);
        return 0;
    }
    if (count > 0) {
        rc = device_read(io, offset, data, length);
        if (rc == 0 && count == 1) {
            std::memcpy(io->cache, data, size);
            io->cached_block = static_cast<i64>(block);
            io->dirty = 0;
        }
        return rc;
    }
    // A byte count reads whole blocks into a private buffer, so the caller's buffer receives no
    // more than it asked for: 1500 bytes with 1024-byte blocks read 2048 and copy 1500.
    u64 whole = (length + size - 1) / size * size;
    u8* buffer = nullptr;
    if (ext2fs_get_mem(whole, &buffer) != 0) return EXT2_ET_NO_MEMORY;
    rc = device_read(io, offset, buffer, whole);
    if (rc == 0) std::memcpy(data, buffer, length);
    ext2fs_free_mem(&buffer);
    return rc;
}

errcode_t rw_write_blk(io_channel io, u64 block, int count, const void* data) {
    if (io->device == nullptr) return EXT2_ET_INVALID_ARGUMENT;
    if (count == 0) return 0;
    errcode_t rc = write_back(io, block, count);
    if (rc != 0) return rc;
    u64 offset = 0;
    u64 length = 0;
    request_range(io, block, count, &offset, &length);
    u64 size = static_cast<u32>(io->block_size);
    if (io->block_size < io->sector_size) {
        if (io->cached_block >= 0 && io->dirty == 0) io->cached_block = -1;
        return sector_transfer(io, offset, length, nullptr, data);
    }
    // Success here only means the block is in memory; a device error shows up in a later request
    // or flush. A different dirty block has already been written by write_back, so overwriting the
    // cache loses nothing.
    if (count == 1) {
        std::memcpy(io->cache, data, size);
        io->cached_block = static_cast<i64>(block);
        io->dirty = 1;
        return 0;
    }
    u64 whole = (length + size - 1) / size * size;
    // A clean cached copy of a block this write covers is dropped.
    if (io->cached_block >= 0 && static_cast<u64>(io->cached_block) >= block &&
        static_cast<u64>(io->cached_block) < block + whole / size)
        io->cached_block = -1;
    if (count > 0) return device_write(io, offset, data, length);
    u8* buffer = nullptr;
    // The rest of the last block is written as zeros: 100 bytes with 1024-byte blocks are followed
    // by 924 zero bytes.
    if (ext2fs_get_memzero(whole, &buffer) != 0) return EXT2_ET_NO_MEMORY;
    std::memcpy(buffer, data, length);
    rc = device_write(io, offset, buffer, whole);
    ext2fs_free_mem(&buffer);
    return rc;
}

errcode_t rw_flush(io_channel io) {
    if (io->device == nullptr) return EXT2_ET_INVALID_ARGUMENT;
    // Unlike write_back, this keeps the block cached and merely marks it clean.
    if (io->dirty != 0) {
        u64 size = static_cast<u32>(io->block_size);
        errcode_t rc = device_write(io, static_cast<u64>(io->cached_block) * size, io->cache, size);
        if (rc != 0) return rc;
        io->dirty = 0;
    }
    return io->device->Flush(0);
}

errcode_t rw_set_option(io_channel io, const char* option, const char* arg) {
    if (io == nullptr || io->magic != EXT2_ET_MAGIC_IO_CHANNEL) return EXT2_ET_MAGIC_IO_CHANNEL;
    if (option == nullptr || arg == nullptr) return EXT2_ET_INVALID_ARGUMENT;
    if (std::strcmp(option, "rw_block") != 0) return EXT2_ET_INVALID_ARGUMENT;
    const char* p = arg;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    std::uintptr_t address = 0;
    u32 digits = 0;
    for (; *p != 0; ++p) {
        u32 digit;
        if (*p >= '0' && *p <= '9') digit = static_cast<u32>(*p - '0');
        else if (*p >= 'a' && *p <= 'f') digit = static_cast<u32>(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'F') digit = static_cast<u32>(*p - 'A' + 10);
        else return EXT2_ET_INVALID_ARGUMENT;
        // Two hex digits per byte is the most an address can hold; leading zeros count too.
        if (++digits > sizeof(address) * 2) return EXT2_ET_INVALID_ARGUMENT;
        address = (address << 4) | digit;
    }
    if (address == 0) return EXT2_ET_INVALID_ARGUMENT;
    // The number must be the address of a live device object in this process, and the object must
    // outlive the channel, since rw_close still flushes through it.
    io->device = reinterpret_cast<api::IDeviceRWBlock*>(address);
    u32 sector = io->device->GetSectorSize();
    io->sector_size = sector == 0 || sector > 0x10000 ? 512 : static_cast<i32>(sector);
    return 0;
}

}  // namespace

io_manager rwblock_io_manager = &g_Manager;

errcode_t io_channel_set_options(io_channel channel, const char* options) {
    if (channel == nullptr || channel->magic != EXT2_ET_MAGIC_IO_CHANNEL) return EXT2_ET_MAGIC_IO_CHANNEL;
    if (options == nullptr) return 0;
    if (channel->manager->set_option == nullptr) return EXT2_ET_INVALID_ARGUMENT;
    char* copy = nullptr;
    size_t length = std::strlen(options);
    if (ext2fs_get_mem(length + 1, &copy) != 0) return EXT2_ET_NO_MEMORY;
    // Works on a copy because the splitting below writes terminators into the text.
    std::memcpy(copy, options, length + 1);
    errcode_t rc = 0;
    char* option = copy;
    while (option != nullptr && *option != 0) {
        char* next = std::strchr(option, '&');
        // Cut at '&' before looking for '=', so that the '=' of a later option is not taken for
        // this one. "a=1&b" yields "a" with "1", then "b" with a null value.
        if (next != nullptr) *next++ = 0;
        char* value = std::strchr(option, '=');
        if (value != nullptr) *value++ = 0;
        rc = channel->manager->set_option(channel, option, value);
        // Options before the failing one stay applied.
        if (rc != 0) break;
        option = next;
    }
    ext2fs_free_mem(&copy);
    return rc;
}
