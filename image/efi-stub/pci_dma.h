#pragma once
// Stops PCI devices behind bridges from doing DMA before the exit from boot services
// ("efi=disable_early_pci_dma").

extern "C" void pci_dma_quiesce();
