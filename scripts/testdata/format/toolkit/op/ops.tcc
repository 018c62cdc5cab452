template <class T> T  Op( T v ){return v;}
