/*
 * Plays a network card driver on top of the 7319 exports: it allocates a device, installs its
 * callbacks and answers them from the simulated chip's memory. Calls go from test_card through the
 * exported functions and the operation table into the module, which comes back through the
 * callbacks. These find their card through the pointer kept in card_own0, which the constructor
 * stores before it runs init. Requests outside the ring or the transmit buffers are added to
 * violations and not carried out.
 */
#include "testing/modhost/partners/test_card.h"

#include <cstring>
#include <stdexcept>

namespace {

test_card *card_of(netdev *dev) {
    test_card *c;
    std::memcpy(&c, ei_area(dev)->card_own0, sizeof c);
    return c;
}

bool in_ring(int page) { return page >= test_card::ring_first && page < test_card::ring_end; }

void card_reset(netdev *dev) {
    test_card *c = card_of(dev);
    c->resets++;
    c->guard_at_reset = c->guard_now();
}

void fetch_ring_header(netdev *dev, ring_header *h, int page) {
    test_card *c = card_of(dev);
    c->header_pages.push_back(page);
    if (!in_ring(page)) {
        c->violations.push_back("ring header read at page " + std::to_string(page));
        std::memset(h, 0, sizeof *h);
        return;
    }
    // A page is 256 bytes, so page 0x4C starts at byte 0x4C00 of the chip's memory.
    std::memcpy(h, &c->chip.memory[usize(page) * 256], sizeof *h);
}

void copy_to_card(netdev *dev, int count, const u8 *frame, int start_page) {
    test_card *c = card_of(dev);
    // State is sampled before the range check, so even a refused copy shows the lock, line and
    // masks it ran under.
    c->lock_held_at_copy = c->ei()->reg_lock.raw != 0;
    c->line_disabled_at_copy = modhost::host().irq_disabled.count(test_card::irq) != 0;
    c->masked_at_copy = c->ei()->mode_flags & ns7319::mode_irqs_masked;
    c->imr_at_copy = c->chip.imr;
    // A copy must start at page 0x40 or tx_pages further on and fit one buffer; a count of 0 or of
    // exactly tx_buffer_bytes passes.
    if ((start_page != test_card::tx_first && start_page != test_card::tx_first + ns7319::tx_pages) ||
        count < 0 || count > ns7319::tx_buffer_bytes) {
        c->violations.push_back("transmit copy of " + std::to_string(count) + " bytes at page " +
                                std::to_string(start_page));
        return;
    }
    std::memcpy(&c->chip.memory[usize(start_page) * 256], frame, usize(count));
    c->copied_to_card.emplace_back(frame, frame + count);
}

void copy_from_ring(netdev *dev, int count, sk_buff *skb, int offset) {
    test_card *c = card_of(dev);
    const int lo = test_card::ring_first * 256, hi = test_card::ring_end * 256;
    u8 *limit = skb->head_ptr + skb->end_off;
    if (offset < lo || offset >= hi || count < 0 || skb->data + count > limit) {
        c->violations.push_back("ring copy of " + std::to_string(count) + " bytes at offset " +
                                std::to_string(offset));
        return;
    }
    // The ring wraps: with offset 0x7FFE and count 4 the bytes come from 0x7FFE, 0x7FFF, 0x4C00
    // and 0x4C01. The buffer's tail and length stay as the caller set them.
    for (int i = 0; i < count; ++i) {
        skb->data[i] = c->chip.memory[usize(offset)];
        if (++offset == hi) offset = lo;
    }
}

template <typename F> F *exp(const modhost::module &m, const char *name) {
    auto *f = m.exported_fn<F>(name);
    if (!f) throw std::runtime_error(std::string("7319 exports no ") + name);
    return f;
}

} // namespace

lib7319_exports::lib7319_exports(const modhost::module &m)
    : alloc(exp<netdev *(int)>(m, "__alloc_ei_netdev")),
      init(exp<void(netdev *, int)>(m, "NS7319_init")),
      open(exp<int(netdev *)>(m, "ei_open")),
      close(exp<int(netdev *)>(m, "ei_close")),
      xmit(exp<int(sk_buff *, netdev *)>(m, "ei_start_xmit")),
      tx_timeout(exp<void(netdev *, unsigned)>(m, "ei_tx_timeout")),
      get_stats(exp<netdev_stats *(netdev *)>(m, "ei_get_stats")),
      set_multicast_list(exp<void(netdev *)>(m, "ei_set_multicast_list")),
      interrupt(exp<int(int, void *)>(m, "ei_interrupt")),
      poll(exp<void(netdev *)>(m, "ei_poll")),
      ops(static_cast<const netdev_op_table *>(m.exported("ei_netdev_ops"))) {}

test_card::test_card(const modhost::module &m, u8 mode_flags, int private_size) : x(m) {
    dev = x.alloc(private_size);
    if (!dev) throw std::runtime_error("__alloc_ei_netdev failed");
    std::strcpy(dev->name, "eth0");
    dev->io_base = io_base;
    dev->irq_line = irq;
    const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(dev->station_addr, mac, 6);
    ei_card_area *e = ei();
    // The device area holds the card's address, so the card must stay where it was built for as
    // long as the device is used.
    test_card *self = this;
    std::memcpy(e->card_own0, &self, sizeof self);
    e->card_name = "testcard";
    e->card_reset = card_reset;
    e->fetch_ring_header = fetch_ring_header;
    e->copy_to_card = copy_to_card;
    e->copy_from_ring = copy_from_ring;
    e->tx_first_page = tx_first;
    e->ring_first_page = ring_first;
    e->ring_end_page = ring_end;
    e->mode_flags = mode_flags;
    chip.guard = [this] { return guard_now(); };
    x.init(dev, 0);
}

sim_guard test_card::guard_now() const {
    return {modhost::held_by_this_thread(&ei()->reg_lock), !modhost::irqs_enabled(),
            modhost::host().irq_disabled.count(irq) != 0};
}

test_card::~test_card() {
    if (kept) modhost::free_skb(kept);
    // close runs the module's stop operation on dev, so it has to come before free_netdev.
    if (netif_running(dev)) close();
    modhost::host_function<void(netdev *)>("free_netdev")(dev);
}

void test_card::open() {
    dev->link_state |= 1;
    x.ops->op_open(dev);
}

void test_card::close() {
    x.ops->op_stop(dev);
    dev->link_state &= ~u64(1);
}

int test_card::send(const std::vector<u8> &frame, u8 tx_flags) {
    sk_buff *skb = modhost::make_skb(frame, tx_flags);
    int rc = x.ops->op_xmit(skb, dev);
    // 0x10 is the refusal: the buffer still belongs to the sender and is kept, replacing an
    // earlier refused one. After another result it is not touched here again.
    if (rc == 0x10) {
        if (kept) modhost::free_skb(kept);
        kept = skb;
    }
    return rc;
}
