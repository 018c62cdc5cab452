// tools/impl.tcc
