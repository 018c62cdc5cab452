// tools/impl.ipp
