// Returns v unchanged; the spacing around its parameter and body is uneven.
inline int  Shape( int v ){return v;}
